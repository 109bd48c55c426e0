// Reusing a connection saves the application and this side a connect,
// an accept and two closes per request, which on a small unit is most of
// the cost of a short answer. The pool is kept small and short-lived: an
// idle connection is a thread or a descriptor held on the application's
// side too.
#include "uppool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "metrics.h"
#include "reader.h"
#include "uplog.h"
#include "util.h"

static const char APP_HOST[] = "127.0.0.1";
static const int APP_PORT = 8090;
static const int APP_CONNECT_MS = 30000;
static const int APP_TIMEOUT_S = 30;                // default silence the application may keep
static const long APP_TIMEOUT_MAX_S = 86400;
static const char APP_TIMEOUT_ENV[] = "BRINDLET_APP_TIMEOUT";
static const char APP_REUSE_ENV[] = "BRINDLET_APP_REUSE";
static const int IDLE_MS = 4000;                   // an idle connection is closed after this
static const int WATCH_TICK_MS = 250;              // new idle connections are watched within this
static const int PROBE_CONNECT_MS = 1000;
static const int PROBE_IO_TIMEOUT_MS = 1000;
static const int PROBE_LINE_CAP = 256;
static const char PROBE_REQUEST[] =
    "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8090\r\nConnection: close\r\n\r\n";

enum { POOL_MAX = 32 };

struct Idle {
    int fd;
    unsigned gen;                                  // which giving-back this entry is
    int64_t since;                                 // mono_ms it went idle
};

// Seconds of silence allowed on the application socket, both ways.
static int g_app_timeout_ms = APP_TIMEOUT_S * 1000;
static int g_reuse = 1;

// Protected by pool_mx: the idle table, oldest first, and its generation.
static pthread_mutex_t pool_mx = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t pool_cv = PTHREAD_COND_INITIALIZER; // signalled when the table stops being empty
static Idle g_idle[POOL_MAX];
static int g_nidle;
static unsigned g_gen;
static pthread_once_t watch_once = PTHREAD_ONCE_INIT;

int up_no_fd(int err)
{
    return err == EMFILE || err == ENFILE;
}

static int env_flag(const char *name, int fallback)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return fallback;
    if (strcmp(v, "0") == 0 || strcmp(v, "1") == 0)
        return v[0] == '1';
    log_line("%s=%s is not 0 or 1; using %d", name, v, fallback);
    return fallback;
}

void up_pool_init(void)
{
    g_reuse = env_flag(APP_REUSE_ENV, 1);
    const char *v = getenv(APP_TIMEOUT_ENV);
    if (!v || !*v)
        return;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    if (*end || n < 1 || n > APP_TIMEOUT_MAX_S) {
        log_line("%s=%s is not a number of seconds (1 to %ld); using %d", APP_TIMEOUT_ENV,
                 v, APP_TIMEOUT_MAX_S, APP_TIMEOUT_S);
        return;
    }
    g_app_timeout_ms = (int)n * 1000;
    up_log_init((int)n);
}

// With pool_mx held: entry i leaves the table, closed.
static void idle_drop(int i)
{
    close(g_idle[i].fd);
    memmove(&g_idle[i], &g_idle[i + 1], (size_t)(g_nidle - i - 1) * sizeof g_idle[0]);
    g_nidle--;
}

// An idle connection with anything to read was ended by the application
// (or holds bytes nobody asked for): either way it carries no request.
static int idle_dead(int fd)
{
    struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) != 0;
}

// The watcher: closes idle connections the application ended, at once,
// and those idle longer than IDLE_MS.
static void *watch(void *)
{
    struct pollfd p[POOL_MAX];
    unsigned gen[POOL_MAX];
    for (;;) {
        pthread_mutex_lock(&pool_mx);
        while (g_nidle == 0)
            pthread_cond_wait(&pool_cv, &pool_mx);
        int n = g_nidle;
        // Only the close is watched: a connection taken meanwhile is
        // soon read by its worker, and its answer must not wake this loop.
        for (int i = 0; i < n; i++) {
            p[i].fd = g_idle[i].fd;
            p[i].events = POLLRDHUP;
            p[i].revents = 0;
            gen[i] = g_idle[i].gen;
        }
        pthread_mutex_unlock(&pool_mx);
        poll(p, (nfds_t)n, WATCH_TICK_MS);
        pthread_mutex_lock(&pool_mx);
        int64_t now = mono_ms();
        for (int i = g_nidle - 1; i >= 0; i--) {
            int seen_dead = 0;
            for (int k = 0; k < n; k++)
                if (gen[k] == g_idle[i].gen && p[k].revents)
                    seen_dead = 1;
            if (seen_dead || now - g_idle[i].since >= IDLE_MS)
                idle_drop(i);
        }
        pthread_mutex_unlock(&pool_mx);
    }
    return nullptr;
}

static void watch_start(void)
{
    pthread_t t;
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&a, 64u << 10);
    // Without the watcher, connections still age out when next looked at.
    if (pthread_create(&t, &a, watch, nullptr) != 0)
        log_line("cannot start the watcher of idle application connections");
    pthread_attr_destroy(&a);
}

// The newest idle connection still fit to carry a request, or -1.
static int idle_take(void)
{
    pthread_mutex_lock(&pool_mx);
    int64_t now = mono_ms();
    int fd = -1;
    while (fd < 0 && g_nidle > 0) {
        Idle e = g_idle[--g_nidle];
        if (now - e.since >= IDLE_MS || idle_dead(e.fd))
            close(e.fd);
        else
            fd = e.fd;
    }
    pthread_mutex_unlock(&pool_mx);
    return fd;
}

void up_keep(int fd)
{
    if (!g_reuse) {
        close(fd);
        return;
    }
    pthread_once(&watch_once, watch_start);
    pthread_mutex_lock(&pool_mx);
    // A full pool gives up its oldest: the newest is the likeliest to
    // be open still on the application's side.
    if (g_nidle == POOL_MAX)
        idle_drop(0);
    g_idle[g_nidle].fd = fd;
    g_idle[g_nidle].gen = ++g_gen;
    g_idle[g_nidle].since = mono_ms();
    if (g_nidle++ == 0)
        pthread_cond_signal(&pool_cv);
    pthread_mutex_unlock(&pool_mx);
}

int up_pool_idle(void)
{
    pthread_mutex_lock(&pool_mx);
    int n = g_nidle;
    pthread_mutex_unlock(&pool_mx);
    return n;
}

int up_open(int shared, int *reused)
{
    *reused = 0;
    if (shared && g_reuse) {
        int fd = idle_take();
        if (fd >= 0) {
            *reused = 1;
            return fd;
        }
    }
    int fd = tcp_connect(APP_HOST, APP_PORT, APP_CONNECT_MS);
    if (fd < 0)
        return -1;
    sock_timeouts(fd, g_app_timeout_ms, g_app_timeout_ms);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int up_healthy(void)
{
    char line[PROBE_LINE_CAP];
    BufReader br;
    int ok = 0;
    int fd = tcp_connect(APP_HOST, APP_PORT, PROBE_CONNECT_MS);
    if (fd < 0) {
        if (up_no_fd(errno))
            return -1;
        metrics_app_answer(0);
        return 0;
    }
    sock_timeouts(fd, PROBE_IO_TIMEOUT_MS, PROBE_IO_TIMEOUT_MS);
    if (write_all(fd, PROBE_REQUEST, sizeof PROBE_REQUEST - 1) == 0) {
        memset(&br, 0, sizeof br);
        br.fd = fd;
        // Only the code counts here, whatever the protocol name says.
        if (br_line(&br, line, sizeof line) > 0) {
            const char *sp = strchr(line, ' ');
            ok = sp && strncmp(sp, " 200 ", 5) == 0;
        }
    }
    close(fd);
    metrics_app_answer(ok);
    return ok;
}
