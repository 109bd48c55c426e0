#include "config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "text.h"
#include "util.h"

static const char DEFAULT_CONFIG_DIR[] = "/home/torizon/brindlet/config";
// Where the package's units keep the settings. A folder moved elsewhere
// starts empty, and a unit running on the factory password with the
// router off must say where its old settings are.
static const char PACKAGE_CONFIG_DIR[] = "/var/lib/brindletd";
static const char *const SETTINGS_FILES[] = {"netconfig.json", "netpassword"};
static const char DHCP_KEY[] = "\"dhcp_server_enabled\"";
static const size_t SETTINGS_TEXT = 4096;
static const size_t TMP_PATH = 560;
static const mode_t SETTINGS_MODE = 0644;

const char NETNS_NAME[] = "machrouter";
const char NETNS_PATH[] = "/run/netns/machrouter";

char CONFIG_PATH[512];
char LEASE_PATH[512];
char PASSWORD_PATH[512];

// The folder holds the password's record: the daemon's alone.
static const mode_t CONFIG_DIR_MODE = 0700;
static const mode_t PARENT_DIR_MODE = 0755;
// Tries at a fresh temporary name; a clash with 64 random bits is as
// good as never, so several in a row mean something else is wrong.
static const int TMP_TRIES = 8;

static void mkpath(const char *path)
{
    char buf[512];
    str_cut(buf, sizeof buf, path);
    for (char *p = buf + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        mkdir(buf, PARENT_DIR_MODE);
        *p = '/';
    }
    mkdir(buf, CONFIG_DIR_MODE);
}

// 1 when folder holds one of the settings files, 0 when it holds none;
// unsure when that cannot be told.
static int holds_settings(const char *folder, int unsure)
{
    int held = 0;
    for (const char *name : SETTINGS_FILES) {
        char path[600];
        snprintf(path, sizeof path, "%s/%s", folder, name);
        if (access(path, F_OK) == 0)
            return 1;
        if (errno != ENOENT)
            held = unsure;
    }
    return held;
}

static void say_where_settings_are(const char *dir)
{
    char real_dir[PATH_MAX];
    char real_pkg[PATH_MAX];
    if (!realpath(dir, real_dir) || !realpath(PACKAGE_CONFIG_DIR, real_pkg) || strcmp(real_dir, real_pkg) == 0)
        return;
    if (holds_settings(dir, 1) || !holds_settings(PACKAGE_CONFIG_DIR, 0))
        return;
    log_line("settings folder %s holds no settings, but %s does: the factory password and the "
             "router off are in force until they are moved here", dir, PACKAGE_CONFIG_DIR);
}

void config_paths_init(void)
{
    const char *dir = getenv("BRINDLET_CONFIG_DIR");
    if (!dir || !*dir)
        dir = DEFAULT_CONFIG_DIR;
    mkpath(dir);
    say_where_settings_are(dir);
    snprintf(CONFIG_PATH, sizeof CONFIG_PATH, "%s/netconfig.json", dir);
    snprintf(LEASE_PATH, sizeof LEASE_PATH, "%s/dnsmasq.leases", dir);
    snprintf(PASSWORD_PATH, sizeof PASSWORD_PATH, "%s/netpassword", dir);
}

int config_dhcp_enabled(void)
{
    char text[SETTINGS_TEXT];
    if (read_text_file(CONFIG_PATH, text, sizeof text) < 0)
        return 0;
    const char *key = strstr(text, DHCP_KEY);
    if (!key)
        return 0;
    const char *colon = strchr(key + strlen(DHCP_KEY), ':');
    if (!colon)
        return 0;
    const char *v = colon + 1;
    while (*v == ' ' || *v == '\t' || *v == '\n' || *v == '\v' || *v == '\f' || *v == '\r')
        v++;
    return strncmp(v, "true", 4) == 0;
}

// The folder entry of a rename is only durable once the folder is
// flushed. 0, or -1 with errno.
static int sync_dir_of(const char *path)
{
    char dir[512];
    str_cut(dir, sizeof dir, path);
    int fd = open(dirname(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

// A fresh temporary beside path, created exclusively under a name no one
// can foresee, so a link or file planted in advance is never opened and
// two saves at once never share one. Its descriptor (name in tmp), or -1.
static int tmp_create(const char *path, char *tmp, size_t cap, mode_t mode)
{
    for (int i = 0; i < TMP_TRIES; i++) {
        char rnd[33];
        if (!hex_token(rnd, sizeof rnd))
            return -1;
        int n = snprintf(tmp, cap, "%s.tmp-%.16s", path, rnd);
        if (n < 0 || (size_t)n >= cap)
            return -1;
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

int config_write_atomic(const char *path, const char *text, size_t len, mode_t mode)
{
    char tmp[TMP_PATH];
    int fd = tmp_create(path, tmp, sizeof tmp, mode);
    if (fd < 0)
        return -1;
    // open() leaves the mode to the umask; a secret must not be readable
    // by others even for a moment under a lax one.
    int ok = fchmod(fd, mode) == 0;
    // A unit may lose power right after a save: the new text must be on
    // disk before it replaces the old file, or both could be lost.
    ok = ok && write_all(fd, text, len) == 0 && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = 0;
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    // From the rename on the new text is what every reader gets: the
    // change is in force. Until the folder is flushed the rename itself
    // may not survive a power cut, which the caller tells its user.
    if (sync_dir_of(path) != 0) {
        log_line("%s replaced, but its folder could not be flushed (%s): the change may not outlive a power cut",
                 path, strerror(errno));
        return CONFIG_UNCONFIRMED;
    }
    return 0;
}

int config_save_dhcp(int enabled)
{
    char text[64];
    int len = snprintf(text, sizeof text, "{\n  \"dhcp_server_enabled\": %s\n}", enabled ? "true" : "false");
    if (len < 0 || (size_t)len >= sizeof text)
        return -1;
    return config_write_atomic(CONFIG_PATH, text, (size_t)len, SETTINGS_MODE);
}
