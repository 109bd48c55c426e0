// brindletd: the network-platform daemon of a unit. Everything comes
// from the environment and the settings file; arguments are ignored.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "config.h"
#include "frontdoor.h"
#include "log.h"
#include "notify.h"
#include "plate.h"
#include "router.h"
#include "runner.h"
#include "sysinfo.h"

static const int MMAP_FROM = 65536;

int main(void)
{
    // A peer that goes away mid-write must fail that write, not end us.
    signal(SIGPIPE, SIG_IGN);
    // Before any thread exists, so that every thread inherits the mask.
    if (notify_stop_init() != 0) {
        log_line("cannot set up the stop signals");
        return 1;
    }
    setvbuf(stderr, nullptr, _IOLBF, 0);
    // With one allocation pool per thread, and large blocks carved from
    // them, memory freed by a burst of connections would stay resident
    // long after the load is gone: the per-connection and per-exchange
    // blocks are mapped on their own and go back to the system when freed.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, MMAP_FROM);
    // Every connection the cap allows needs descriptors: the soft limit
    // goes up to what the system grants this process.
    run_keep_limits();
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    config_paths_init();
    const char *role = getenv("BRINDLET_ROLE");
    if (!role || !*role)
        role = "frontdoor";
    identity_init(role);
    log_line("role=%s unit=%s mac=%s [%s]", role, UNIT_NAME, UNIT_MAC, IDENTITY_SOURCE);
    // The router makes its own device; the front door serves one that
    // must be there, and a wrong name would leave the MAC and the
    // addresses silently unknown.
    IfaceAddrs iface;
    if (strcmp(role, "router") != 0 && iface_addrs(IFACE, &iface) == 0 && !iface.present)
        log_line("interface %s not found: its MAC and addresses are unknown "
                 "(BRINDLET_IFACE names the interface facing the machine network)",
                 IFACE);
    if (strcmp(role, "router") == 0)
        router_main();
    else
        frontdoor_main();
    log_line("stopped");
    fflush(stderr);
    // Threads still streaming at the end of the grace end with the
    // process; nothing is torn down under them.
    _exit(0);
}
