// Router role: builds the machine-network namespace with its macvlan
// device, then keeps the DHCP server running and serves the status site.
#include "router.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "config.h"
#include "dhcp.h"
#include "http.h"
#include "log.h"
#include "notify.h"
#include "plate.h"
#include "routersite.h"
#include "runner.h"
#include "sysinfo.h"
#include "util.h"

static const char MACVLAN_TMP[] = "mrt0";               // name until the device takes IFACE
static const char ROUTER_CIDR[] = "192.168.128.1/24";
static const char DEFAULT_PARENT[] = "ethernet0";

static const char MSG_DEVICE_FAILED[] = "router device setup failed";
static const char MSG_ADDRESS_FAILED[] = "router address setup failed";

enum {
    IP_TIMEOUT_MS = 5000,
    LINK_UP_WAIT_MS = 10000,
    LINK_UP_RETRY_US = 100000,
    IDLE_SLEEP_MS = 3600 * 1000,
    DHCP_START_WAIT_MS = 2000,
    STEP_MS = 20,
};

// Bring-up failures leave whatever was built; the next start deletes the
// namespace before building it again.
[[noreturn]] static void setup_fail(const char *msg)
{
    log_line("%s", msg);
    exit(1);
}

int router_mac(const char *parent_mac, char *out, size_t size)
{
    unsigned m1, m2, m3, m4, m5, m6;
    if (sscanf(parent_mac, "%x:%x:%x:%x:%x:%x", &m1, &m2, &m3, &m4, &m5, &m6) != 6)
        return -1;
    // The fourth octet moves up by 0x10 and wraps inside its own octet: the
    // vendor part stays the parent's, the address differs from the parent's
    // own and is the same at every start.
    unsigned long n = ((unsigned long)m4 * 65536UL + (unsigned long)m5 * 256UL + m6 + 0x100000UL) & 0xffffffUL;
    int w = snprintf(out, size, "%02x:%02x:%02x:%02lx:%02lx:%02lx", m1, m2, m3, (n >> 16) & 0xff,
                     (n >> 8) & 0xff, n & 0xff);
    if (w < 0 || (size_t)w >= size)
        return -1;
    return 0;
}

// Idles until shutdown, pinging the watchdog when one is armed.
static void router_disabled(void)
{
    // A namespace pinned by an earlier enabled run outlives that process.
    run_cmd(IP_TIMEOUT_MS, "ip", "netns", "del", NETNS_NAME, (const char *)nullptr);
    log_line("router disabled; device absent");
    notify_watchdog_start();
    notify_send("READY=1\nSTATUS=router disabled; idle");
    int wake = eventfd(0, EFD_CLOEXEC);
    notify_stop_wake(wake);
    int tick = notify_tick_ms();
    while (!notify_stopping()) {
        notify_beat();
        struct pollfd p = {wake, POLLIN, 0};
        poll(&p, wake >= 0 ? 1 : 0, tick >= 0 && tick < IDLE_SLEEP_MS ? tick : IDLE_SLEEP_MS);
    }
    notify_send("STOPPING=1");
}

// Runs in the unit's namespace: a fresh namespace with the macvlan in it.
static void build_device(const char *parent, const char *mac)
{
    run_cmd(IP_TIMEOUT_MS, "ip", "netns", "del", NETNS_NAME, (const char *)nullptr);
    // A start that failed before the move leaves the device behind in the
    // unit's namespace, where it would block every later start.
    run_cmd(IP_TIMEOUT_MS, "ip", "link", "del", MACVLAN_TMP, (const char *)nullptr);
    if (run_cmd(IP_TIMEOUT_MS, "ip", "netns", "add", NETNS_NAME, (const char *)nullptr) != 0)
        setup_fail(MSG_DEVICE_FAILED);
    if (run_cmd(IP_TIMEOUT_MS, "ip", "link", "add", MACVLAN_TMP, "link", parent, "address", mac, "type",
                "macvlan", "mode", "bridge", (const char *)nullptr) != 0)
        setup_fail(MSG_DEVICE_FAILED);
    if (run_cmd(IP_TIMEOUT_MS, "ip", "link", "set", MACVLAN_TMP, "netns", NETNS_NAME, (const char *)nullptr) != 0)
        setup_fail(MSG_DEVICE_FAILED);
}

// Called while the main thread is the only thread, so every thread and
// child started afterwards is born inside the namespace.
static void enter_namespace(void)
{
    int fd = open(NETNS_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        setup_fail("setns failed");
    int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    if (rc != 0)
        setup_fail("setns failed");
}

// The namespace of a router that was killed can still hold its device,
// with the same address on the same parent, for a moment after its last
// process ended: the kernel takes namespaces down in the background, and
// until it has, bringing up the new device is refused. 0 once it is up,
// -1 when it stayed refused for the whole wait.
static int link_up(void)
{
    int64_t end = mono_ms() + LINK_UP_WAIT_MS;
    while (run_cmd(IP_TIMEOUT_MS, "ip", "link", "set", IFACE, "up", (const char *)nullptr) != 0) {
        if (mono_ms() >= end)
            return -1;
        usleep(LINK_UP_RETRY_US);
    }
    return 0;
}

// Runs inside the namespace.
static void configure_address(void)
{
    if (run_cmd(IP_TIMEOUT_MS, "ip", "link", "set", "lo", "up", (const char *)nullptr) != 0)
        setup_fail(MSG_ADDRESS_FAILED);
    if (run_cmd(IP_TIMEOUT_MS, "ip", "link", "set", MACVLAN_TMP, "name", IFACE, (const char *)nullptr) != 0)
        setup_fail(MSG_ADDRESS_FAILED);
    if (link_up() != 0)
        setup_fail(MSG_ADDRESS_FAILED);
    if (run_cmd(IP_TIMEOUT_MS, "ip", "addr", "add", ROUTER_CIDR, "dev", IFACE, (const char *)nullptr) != 0)
        setup_fail(MSG_ADDRESS_FAILED);
}

void router_main(void)
{
    if (!config_dhcp_enabled()) {
        router_disabled();
        return;
    }

    const char *parent = getenv("BRINDLET_PARENT_IFACE");
    if (!parent || !*parent)
        parent = DEFAULT_PARENT;
    char parent_mac[32];
    char mac[32];
    iface_mac(parent, parent_mac, sizeof parent_mac);
    if (router_mac(parent_mac, mac, sizeof mac) != 0) {
        log_line("cannot derive router MAC from %s", parent);
        exit(1);
    }

    build_device(parent, mac);
    enter_namespace();
    configure_address();
    log_line("router up in netns %s, %s @ 192.168.128.1 (%s)", NETNS_NAME, IFACE, mac);

    dhcp_start();
    // Ready means serving addresses: ready as soon as the server has bound
    // its socket, and the site serves (saying "not serving") if it never does.
    int waited = 0;
    for (; waited < DHCP_START_WAIT_MS && !dhcp_serving(); waited += STEP_MS)
        usleep(STEP_MS * 1000);
    if (!dhcp_serving())
        log_line("DHCP server not serving %d ms after its start (no pid in %s)", waited,
                 dhcp_pid_path());
    http_serve(http_port(), site_handler);
    dhcp_stop();
    // The device goes with the namespace once nothing holds it.
    if (run_cmd(IP_TIMEOUT_MS, "ip", "netns", "del", NETNS_NAME, (const char *)nullptr) != 0)
        log_line("cannot remove netns %s", NETNS_NAME);
}
