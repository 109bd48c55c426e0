// Who may change the settings: the password in force (the service's, the
// stored record, else the factory value), logins and changes in order,
// and the client's address. The brake on wrong passwords, the login
// tokens and the same-site rule are modules of their own.
#include "guard.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "config.h"
#include "log.h"
#include "pwhash.h"
#include "text.h"
#include "util.h"

static const char FACTORY_PASSWORD[] = "6093";
static const char PASSWORD_ENV[] = "BRINDLET_NET_PASSWORD";
// The service's password may also come as a credential the service
// manager hands in (LoadCredential=): a file only this service reads,
// where a variable would be shown to every local user.
static const char CREDENTIALS_ENV[] = "CREDENTIALS_DIRECTORY";
static const char CREDENTIAL_NAME[] = "net-password";
// The stored record is the password's stand-in: root alone may read it.
static const mode_t PASSWORD_MODE = 0600;

enum { SERVICE_PW_CAP = 256, CREDENTIAL_PATH_CAP = 600 };

/* ---- the password ---- */

// The password in force: the service's variable when set, else the
// record stored by the page, else (only when there is no record at all)
// the factory value. A record that is there but cannot be read, or is
// damaged, refuses every password given on the page: falling back to the
// public factory password would open the unit to anyone who can make
// the read fail. The service's variable still works, and the login page
// says how to recover.
enum PwSource { PW_ENV, PW_FILE, PW_FACTORY, PW_UNREADABLE, PW_BUSY };

// 1 while the record is known unreadable, so that is logged once.
static std::atomic<int> g_pw_unreadable_said;

// The credential is read once: the service's credentials are fixed at its
// start. The variable is looked up each time, as the rest of the house does.
static char g_service_pw[SERVICE_PW_CAP];
static int g_credential_state;                     // 1 set, 0 none, -1 given but unreadable
static pthread_once_t g_credential_once = PTHREAD_ONCE_INIT;

static void credential_load(void)
{
    const char *dir = getenv(CREDENTIALS_ENV);
    if (!dir || !*dir)
        return;
    char path[CREDENTIAL_PATH_CAP];
    snprintf(path, sizeof path, "%s/%s", dir, CREDENTIAL_NAME);
    int n = read_text_file(path, g_service_pw, sizeof g_service_pw);
    int err = errno;
    if (n < 0 && err == ENOENT)
        return;
    // An editor's final newline is not part of the password.
    if (n > 0)
        g_service_pw[strcspn(g_service_pw, "\r\n")] = '\0';
    // A credential that is there but cannot be read, or was cut, fails
    // closed like a damaged record: no password given on the page passes.
    if (n < 0 || (size_t)n >= sizeof g_service_pw - 1 || !g_service_pw[0]) {
        g_service_pw[0] = '\0';
        g_credential_state = -1;
        log_line("password credential %s %s%s; every password given on the page is refused",
                 path, n < 0 ? "cannot be read: " : "is empty or too long", n < 0 ? strerror(err) : "");
        return;
    }
    // The factory value sets no password of the unit's own.
    if (str_eq_ct(g_service_pw, FACTORY_PASSWORD))
        return;
    g_credential_state = 1;
}

// 1 with the service's password in *pw, 0 when it sets none, -1 when it
// gave one that cannot be read. A fleet that copied the factory value from
// the manual has set no password of its own: the unit still asks for one.
static int service_password(const char **pw)
{
    const char *env = getenv(PASSWORD_ENV);
    if (env && *env && !str_eq_ct(env, FACTORY_PASSWORD)) {
        *pw = env;
        return 1;
    }
    pthread_once(&g_credential_once, credential_load);
    *pw = g_service_pw;
    return g_credential_state;
}

static PwSource password_source(const char **env, char *record, size_t cap)
{
    const char *p;
    int by_service = service_password(&p);
    if (by_service > 0) {
        *env = p;
        return PW_ENV;
    }
    if (by_service < 0)
        return PW_UNREADABLE;
    PwRecord parsed;
    int n = read_text_file(PASSWORD_PATH, record, cap);
    int err = errno;
    if (n < 0 && err == ENOENT) {
        g_pw_unreadable_said = 0;
        return PW_FACTORY;
    }
    // A record that fills the buffer has been cut: damaged too.
    if (n > 0 && (size_t)n < cap - 1 && pw_parse(record, &parsed) == 0) {
        g_pw_unreadable_said = 0;
        return PW_FILE;
    }
    // Out of descriptors or memory for a moment: refused as well, but the
    // client hears "busy" rather than that the record is lost.
    if (n < 0 && (err == EMFILE || err == ENFILE || err == ENOMEM))
        return PW_BUSY;
    if (g_pw_unreadable_said.exchange(1) == 0)
        log_line("password file %s %s%s; every password given on the page is refused",
                 PASSWORD_PATH, n < 0 ? "cannot be read: " : "is damaged", n < 0 ? strerror(err) : "");
    return PW_UNREADABLE;
}

int guard_password_ok(const char *given)
{
    const char *env = nullptr;
    char record[PW_RECORD_MAX + 2];
    if (!given)
        return 0;
    switch (password_source(&env, record, sizeof record)) {
    case PW_ENV:
        return str_eq_ct(given, env);
    case PW_FILE:
        return pw_check(given, record);
    case PW_FACTORY:
        return str_eq_ct(given, FACTORY_PASSWORD);
    case PW_BUSY:
        return -1;
    default:
        return 0;
    }
}

int guard_factory_password(void)
{
    const char *env = nullptr;
    char record[PW_RECORD_MAX + 2];
    return password_source(&env, record, sizeof record) == PW_FACTORY;
}

int guard_factory_value(const char *given)
{
    return given && str_eq_ct(given, FACTORY_PASSWORD);
}

void guard_start(void)
{
    const char *p = getenv(PASSWORD_ENV);
    if (p && *p && str_eq_ct(p, FACTORY_PASSWORD))
        log_line("%s holds the factory password, which every unit shares; it is ignored and "
                 "the unit asks for a password of its own", PASSWORD_ENV);
}

int guard_password_unreadable(void)
{
    const char *env = nullptr;
    char record[PW_RECORD_MAX + 2];
    return password_source(&env, record, sizeof record) == PW_UNREADABLE;
}

int guard_password_by_service(void)
{
    const char *p;
    return service_password(&p) != 0;
}

/* ---- logins and changes in order ---- */

// Checks of a password and the logins they earn hold this shared; a
// change holds it alone, from its check of the current password to its
// record stored and every other login ended. So a check against the old
// password never yields a token after the change, and a second change
// waits for the first and is judged against the new password. Writers
// go first, so a stream of logins cannot hold a change off.
static pthread_rwlock_t g_order_lock;
static pthread_once_t g_order_once = PTHREAD_ONCE_INIT;

static void order_init(void)
{
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&g_order_lock, &a);
    pthread_rwlockattr_destroy(&a);
}

void guard_order_enter(int change)
{
    pthread_once(&g_order_once, order_init);
    if (change)
        pthread_rwlock_wrlock(&g_order_lock);
    else
        pthread_rwlock_rdlock(&g_order_lock);
}

void guard_order_leave(void)
{
    pthread_rwlock_unlock(&g_order_lock);
}

int guard_password_set(const char *password)
{
    char record[PW_RECORD_MAX + 1];
    if (guard_password_by_service() || pw_make(password, record, sizeof record - 1) != 0)
        return -1;
    size_t len = strlen(record);
    record[len++] = '\n';
    record[len] = '\0';
    int rc = config_write_atomic(PASSWORD_PATH, record, len, PASSWORD_MODE);
    if (rc < 0) {
        log_line("password not changed: %s cannot be written", PASSWORD_PATH);
        return -1;
    }
    log_line("password changed");
    return rc;
}

int guard_peer(int fd, char *out, size_t cap)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    const void *a = nullptr;
    memset(&ss, 0, sizeof ss);
    if (getpeername(fd, (struct sockaddr *)&ss, &len) == 0) {
        if (ss.ss_family == AF_INET)
            a = &((struct sockaddr_in *)&ss)->sin_addr;
        else if (ss.ss_family == AF_INET6)
            a = &((struct sockaddr_in6 *)&ss)->sin6_addr;
    }
    if (a && inet_ntop(ss.ss_family, a, out, (socklen_t)cap))
        return 0;
    str_cut(out, cap, "?");
    return -1;
}
