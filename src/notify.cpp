#include "notify.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "log.h"
#include "util.h"

static const char STALL_ENV[] = "BRINDLET_TEST_STALL_FILE";
static const int STALL_POLL_MS = 200;
// The loop beats at least four times per watchdog period, so one late
// wake-up never costs a keep-alive.
static const int BEATS_PER_PERIOD = 4;

static std::atomic<unsigned long> g_beats;
static std::atomic<int> g_stop;
static std::atomic<int> g_stop_wake(-1);
static int64_t g_watchdog_us;                      // 0: no watchdog armed

int notify_send(const char *state)
{
    const char *path = getenv("NOTIFY_SOCKET");
    if (!path || !*path)
        return 0;
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    size_t n = strlen(path);
    if (n >= sizeof a.sun_path || (path[0] != '/' && path[0] != '@'))
        return -1;
    memcpy(a.sun_path, path, n);
    // An '@' names a socket in the abstract namespace: a leading NUL.
    if (path[0] == '@')
        a.sun_path[0] = '\0';
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n);
    ssize_t w = sendto(s, state, strlen(state), MSG_NOSIGNAL, (struct sockaddr *)&a, len);
    close(s);
    return w == (ssize_t)strlen(state) ? 0 : -1;
}

// Waits for the shutdown signals, which every other thread blocks: no
// exchange in flight sees a system call cut short by them.
static void *stop_thread(void *arg)
{
    sigset_t *set = (sigset_t *)arg;
    int sig = 0;
    while (sigwait(set, &sig) != 0) {
    }
    g_stop = 1;
    int fd = g_stop_wake.load();
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t w = write(fd, &one, sizeof one);
        (void)w;
    }
    return nullptr;
}

int notify_stop_init(void)
{
    static sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    pthread_attr_t attr;
    pthread_t t;
    if (pthread_attr_init(&attr) != 0)
        return -1;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t, &attr, stop_thread, &set);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

void notify_stop_wake(int fd)
{
    g_stop_wake.store(fd);
}

int notify_stopping(void)
{
    return g_stop ? 1 : 0;
}

// Test only: while the named file exists the serving loop stands still,
// as a hung loop would, and the watchdog must see it.
static void stall_while_asked(void)
{
    static const char *path = getenv(STALL_ENV);
    if (!path || !*path)
        return;
    struct stat st;
    while (!g_stop && stat(path, &st) == 0)
        usleep(STALL_POLL_MS * 1000);
}

void notify_beat(void)
{
    stall_while_asked();
    g_beats.fetch_add(1, std::memory_order_relaxed);
}

// The period systemd asks for, when it is meant for this process: a
// WATCHDOG_PID or WATCHDOG_USEC that is not a whole number is absent.
static int64_t watchdog_period_us(void)
{
    long long us, pid;
    if (!parse_int(getenv("WATCHDOG_USEC"), 1, INT64_MAX, &us))
        return 0;
    if (parse_int(getenv("WATCHDOG_PID"), 1, INT_MAX, &pid) && pid != (long long)getpid())
        return 0;
    return (int64_t)us;
}

int notify_tick_ms(void)
{
    if (!g_watchdog_us)
        return -1;
    int64_t ms = g_watchdog_us / 1000 / BEATS_PER_PERIOD;
    return ms < 1 ? 1 : (int)ms;
}

// Sends the keep-alive only when the loop turned since the last look: a
// loop that hangs stops the keep-alives and systemd restarts the daemon.
static void *watchdog_thread(void *arg)
{
    (void)arg;
    unsigned long seen = g_beats.load(std::memory_order_relaxed);
    for (;;) {
        usleep((useconds_t)(g_watchdog_us / 2));
        unsigned long now = g_beats.load(std::memory_order_relaxed);
        if (now != seen)
            notify_send("WATCHDOG=1");
        seen = now;
    }
    return nullptr;
}

void notify_watchdog_start(void)
{
    g_watchdog_us = watchdog_period_us();
    if (!g_watchdog_us)
        return;
    pthread_attr_t attr;
    pthread_t t;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&t, &attr, watchdog_thread, nullptr) != 0) {
            log_line("cannot start the watchdog thread");
            g_watchdog_us = 0;
        }
        pthread_attr_destroy(&attr);
    }
}
