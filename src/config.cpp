#include "config.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text.h"
#include "util.h"

static const char DEFAULT_CONFIG_DIR[] = "/home/torizon/brindlet/config";
static const char DHCP_KEY[] = "\"dhcp_server_enabled\"";
static const size_t SETTINGS_TEXT = 4096;
static const size_t TMP_PATH = 560;
static const mode_t SETTINGS_MODE = 0644;

const char NETNS_NAME[] = "machrouter";
const char NETNS_PATH[] = "/run/netns/machrouter";

char CONFIG_PATH[512];
char LEASE_PATH[512];
char PASSWORD_PATH[512];

// Each save writes its own temporary file, so two saves at the same
// moment never write into one file; the last rename wins whole.
static std::atomic<unsigned long> g_save_seq{0};

static void mkpath(const char *path)
{
    char buf[512];
    str_cut(buf, sizeof buf, path);
    for (char *p = buf + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        mkdir(buf, 0755);
        *p = '/';
    }
    mkdir(buf, 0755);
}

void config_paths_init(void)
{
    const char *dir = getenv("BRINDLET_CONFIG_DIR");
    if (!dir || !*dir)
        dir = DEFAULT_CONFIG_DIR;
    mkpath(dir);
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

// The folder entry of a rename is only durable once the folder is flushed.
static int sync_dir_of(const char *path)
{
    char dir[512];
    str_cut(dir, sizeof dir, path);
    int fd = open(dirname(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    close(fd);
    return rc;
}

int config_write_atomic(const char *path, const char *text, size_t len, mode_t mode)
{
    char tmp[TMP_PATH];
    unsigned long seq = g_save_seq.fetch_add(1);
    int n = snprintf(tmp, sizeof tmp, "%s.tmp.%ld.%lu", path, (long)getpid(), seq);
    if (n < 0 || (size_t)n >= sizeof tmp)
        return -1;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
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
    // The new file is in place; a failed folder flush cannot undo that,
    // so it is not reported as a failed save.
    sync_dir_of(path);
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
