// Keeps dnsmasq running as the machine network's DHCP server: started in
// the foreground on the router device, restarted 5 s after it ends.
//
// What the router says of it comes from what the router itself may know
// under its unit's confinement: the child is alive from its start until
// the supervisor reaps it, and serving once it has written its pid file,
// which it does only after its DHCP socket is bound. dnsmasq drops to its
// own user, so neither a signal 0 nor its /proc entry can be relied on.
#include "dhcp.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "config.h"
#include "log.h"
#include "metrics.h"
#include "plate.h"
#include "runner.h"
#include "text.h"
#include "util.h"

static const char DEFAULT_DNSMASQ[] = "dnsmasq";
static const char DHCP_RANGE[] = "--dhcp-range=192.168.128.100,192.168.128.199,255.255.255.0,12h";
static const int RESTART_DELAY_MS = 5000;
static const int STOP_WAIT_MS = 5000;
static const int STEP_MS = 50;
// The pid file lives in the router's runtime folder (the service
// manager names it), never in the system's own /run; run by hand, in
// the settings folder.
static const char RUNTIME_ENV[] = "RUNTIME_DIRECTORY";
static const char PID_FILE_NAME[] = "dnsmasq.pid";
enum { PID_PATH_CAP = 560, PID_TEXT_CAP = 32 };
// dnsmasq's own messages go to the system log; what it writes on its
// standard streams (start-up failures) comes to ours with our prefix,
// each line cut to this length.
static const size_t LINE_MAX_LEN = 240;

static std::atomic<int> g_dnsmasq_pid(-1);
// The pid of the running child once its pid file named it.
static std::atomic<int> g_ready_pid(-1);
static char g_pid_path[PID_PATH_CAP];
static std::atomic<int> g_stop;
static std::atomic<int> g_done;

// Logs the child's output line by line until it closes its end.
static void log_lines(int fd)
{
    char buf[LINE_MAX_LEN + 1];
    size_t len = 0;
    int cut = 0;
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n') {
            if (len > 0 && !cut)
                log_line("dnsmasq: %.*s", (int)len, buf);
            len = 0;
            cut = 0;
            if (n <= 0)
                return;
            continue;
        }
        if (len == LINE_MAX_LEN) {
            log_line("dnsmasq: %.*s...", (int)len, buf);
            len = 0;
            cut = 1;
        }
        if (!cut)
            buf[len++] = c;
    }
}

static void *supervisor(void *arg)
{
    (void)arg;
    char *env = getenv("BRINDLET_DNSMASQ");
    char fallback[sizeof DEFAULT_DNSMASQ];
    char iface_arg[64];
    char lease_arg[576];
    char pid_arg[PID_PATH_CAP + 16];
    memcpy(fallback, DEFAULT_DNSMASQ, sizeof fallback);
    char *prog = env && *env ? env : fallback;
    snprintf(iface_arg, sizeof iface_arg, "--interface=%s", IFACE);
    snprintf(lease_arg, sizeof lease_arg, "--dhcp-leasefile=%s", LEASE_PATH);
    snprintf(pid_arg, sizeof pid_arg, "--pid-file=%s", g_pid_path);
    char keep[] = "--keep-in-foreground";
    char port[] = "--port=0";
    char bind[] = "--bind-interfaces";
    char range[sizeof DHCP_RANGE];
    char opt_router[] = "--dhcp-option=3";
    char opt_dns[] = "--dhcp-option=6";
    char log_dhcp[] = "--log-dhcp";
    memcpy(range, DHCP_RANGE, sizeof range);
    char *argv[] = {prog,    keep,       port,      iface_arg, bind,     range,
                    opt_router, opt_dns, lease_arg, pid_arg, log_dhcp, nullptr};

    while (!g_stop.load()) {
        int out = -1;
        // A file left by an earlier run names another process.
        unlink(g_pid_path);
        pid_t pid = run_start(argv, &out);
        if (pid > 0) {
            metrics_count_dnsmasq_start();
            g_dnsmasq_pid.store(pid);
            log_lines(out);
            run_wait(pid);
            g_dnsmasq_pid.store(-1);
            g_ready_pid.store(-1);
            metrics_count_dnsmasq_exit();
        }
        if (out >= 0)
            close(out);
        for (int waited = 0; waited < RESTART_DELAY_MS && !g_stop.load(); waited += STEP_MS)
            usleep(STEP_MS * 1000);
    }
    g_done.store(1);
    return nullptr;
}

static void pid_path_init(void)
{
    char dir[PID_PATH_CAP - sizeof PID_FILE_NAME - 1];
    const char *run = getenv(RUNTIME_ENV);
    if (run && *run) {
        // The service manager lists several folders apart by colons.
        str_cut(dir, sizeof dir, run);
        dir[strcspn(dir, ":")] = '\0';
    } else {
        str_cut(dir, sizeof dir, CONFIG_PATH);
        char *slash = strrchr(dir, '/');
        if (slash)
            *slash = '\0';
    }
    snprintf(g_pid_path, sizeof g_pid_path, "%s/%s", dir, PID_FILE_NAME);
}

void dhcp_start(void)
{
    pid_path_init();
    // Without the supervisor the site still runs and reports "not serving".
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return;
    pthread_t tid;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&tid, &attr, supervisor, nullptr);
    pthread_attr_destroy(&attr);
}

// Under the service manager the whole unit gets the shutdown signal, the
// server too, which has dropped to a user the router may not signal.
void dhcp_stop(void)
{
    g_stop.store(1);
    for (int waited = 0; waited < STOP_WAIT_MS && !g_done.load(); waited += STEP_MS) {
        int pid = g_dnsmasq_pid.load();
        if (pid > 0)
            kill(pid, SIGTERM);
        usleep(STEP_MS * 1000);
    }
}

int dhcp_serving(void)
{
    int pid = g_dnsmasq_pid.load();
    if (pid <= 0)
        return 0;
    if (g_ready_pid.load() == pid)
        return 1;
    // dnsmasq writes its pid and a newline.
    char text[PID_TEXT_CAP];
    int n = read_text_file(g_pid_path, text, sizeof text);
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = '\0';
    long long written;
    if (n <= 0 || !parse_int(text, 1, INT_MAX, &written) || written != pid)
        return 0;
    g_ready_pid.store(pid);
    return 1;
}

const char *dhcp_pid_path(void)
{
    return g_pid_path;
}
