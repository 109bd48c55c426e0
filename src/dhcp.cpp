// Keeps dnsmasq running as the machine network's DHCP server: started in
// the foreground on the router device, restarted 5 s after it ends.
#include "dhcp.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "config.h"
#include "metrics.h"
#include "plate.h"
#include "runner.h"

static const char DEFAULT_DNSMASQ[] = "dnsmasq";
static const char DHCP_RANGE[] = "--dhcp-range=192.168.128.100,192.168.128.199,255.255.255.0,12h";
static const unsigned RESTART_DELAY_S = 5;

static std::atomic<int> g_dnsmasq_pid(-1);

static void *supervisor(void *arg)
{
    (void)arg;
    char *env = getenv("BRINDLET_DNSMASQ");
    char fallback[sizeof DEFAULT_DNSMASQ];
    char iface_arg[64];
    char lease_arg[576];
    memcpy(fallback, DEFAULT_DNSMASQ, sizeof fallback);
    char *prog = env && *env ? env : fallback;
    snprintf(iface_arg, sizeof iface_arg, "--interface=%s", IFACE);
    snprintf(lease_arg, sizeof lease_arg, "--dhcp-leasefile=%s", LEASE_PATH);
    char keep[] = "--keep-in-foreground";
    char port[] = "--port=0";
    char bind[] = "--bind-interfaces";
    char range[sizeof DHCP_RANGE];
    char opt_router[] = "--dhcp-option=3";
    char opt_dns[] = "--dhcp-option=6";
    char log_dhcp[] = "--log-dhcp";
    memcpy(range, DHCP_RANGE, sizeof range);
    char *argv[] = {prog, keep, port, iface_arg, bind, range, opt_router, opt_dns, lease_arg, log_dhcp, nullptr};

    for (;;) {
        pid_t pid = run_start(argv);
        if (pid > 0) {
            metrics_count_dnsmasq_start();
            g_dnsmasq_pid.store(pid);
            run_wait(pid);
            g_dnsmasq_pid.store(-1);
            metrics_count_dnsmasq_exit();
        }
        sleep(RESTART_DELAY_S);
    }
    return nullptr;
}

void dhcp_start(void)
{
    // Without the supervisor the site still runs and reports "not serving".
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return;
    pthread_t tid;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&tid, &attr, supervisor, nullptr);
    pthread_attr_destroy(&attr);
}

int dhcp_serving(void)
{
    int pid = g_dnsmasq_pid.load();
    return pid > 0 && kill(pid, 0) == 0;
}
