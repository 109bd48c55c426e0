// Router role: builds the machine-network namespace with its macvlan
// device, keeps the DHCP server running and serves the status site.
#include "router.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config.h"
#include "pages.h"
#include "plate.h"
#include "util.h"

static const char NETNS_NAME[] = "machrouter";
static const char NETNS_PATH[] = "/run/netns/machrouter";
static const char MACVLAN_TMP[] = "mrt0";               // name until the device takes IFACE
static const char ROUTER_CIDR[] = "192.168.128.1/24";
static const char DEFAULT_PARENT[] = "ethernet0";
static const char DEFAULT_DNSMASQ[] = "dnsmasq";
static const char DHCP_RANGE[] = "--dhcp-range=192.168.128.100,192.168.128.199,255.255.255.0,12h";

static const char MSG_DEVICE_FAILED[] = "brindletd: router device setup failed\n";
static const char MSG_ADDRESS_FAILED[] = "brindletd: router address setup failed\n";
static const char NO_LEASE_BODY[] = "unit has no leased address yet\n";
static const char BAD_TARGET_BODY[] = "bad request target\n";
static const char NOT_LEASED_BODY[] = "not a leased address\n";
static const char NOT_FOUND_BODY[] = "not found";
static const char HTML_TYPE[] = "text/html; charset=utf-8";
static const char TEXT_TYPE[] = "text/plain; charset=utf-8";

enum {
    IP_TIMEOUT_MS = 5000,
    IDLE_SLEEP_S = 3600,
    ROUTER_PORT = 80,
    RESTART_DELAY_S = 5,
    TABLE_MAX = 128,
    FORM_MAX = 16,
    BODY_CAP = 4096,
    QUERY_CAP = 4096,
    HOST_CAP = 256,
    LOCATION_CAP = 8300,
    PAGE_REFRESH_S = 10,
};

std::atomic<int> g_dnsmasq_pid(-1);

// Bring-up failures leave whatever was built; the next start deletes the
// namespace before building it again.
[[noreturn]] static void setup_fail(const char *msg)
{
    fputs(msg, stderr);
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

[[noreturn]] static void router_disabled(void)
{
    // A namespace pinned by an earlier enabled run outlives that process.
    run_cmd(IP_TIMEOUT_MS, "ip", "netns", "del", NETNS_NAME, (const char *)nullptr);
    fputs("brindletd: router disabled; device absent\n", stderr);
    for (;;)
        sleep(IDLE_SLEEP_S);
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
        setup_fail("brindletd: setns failed\n");
    int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    if (rc != 0)
        setup_fail("brindletd: setns failed\n");
}

// Runs inside the namespace.
static void configure_address(void)
{
    if (run_cmd(IP_TIMEOUT_MS, "ip", "link", "set", "lo", "up", (const char *)nullptr) != 0)
        setup_fail(MSG_ADDRESS_FAILED);
    if (run_cmd(IP_TIMEOUT_MS, "ip", "link", "set", MACVLAN_TMP, "name", IFACE, (const char *)nullptr) != 0)
        setup_fail(MSG_ADDRESS_FAILED);
    if (run_cmd(IP_TIMEOUT_MS, "ip", "link", "set", IFACE, "up", (const char *)nullptr) != 0)
        setup_fail(MSG_ADDRESS_FAILED);
    if (run_cmd(IP_TIMEOUT_MS, "ip", "addr", "add", ROUTER_CIDR, "dev", IFACE, (const char *)nullptr) != 0)
        setup_fail(MSG_ADDRESS_FAILED);
}

void router_main(void)
{
    if (!config_dhcp_enabled())
        router_disabled();

    const char *parent = getenv("BRINDLET_PARENT_IFACE");
    if (!parent || !*parent)
        parent = DEFAULT_PARENT;
    char parent_mac[32];
    char mac[32];
    iface_mac(parent, parent_mac, sizeof parent_mac);
    if (router_mac(parent_mac, mac, sizeof mac) != 0) {
        fprintf(stderr, "brindletd: cannot derive router MAC from %s\n", parent);
        exit(1);
    }

    build_device(parent, mac);
    enter_namespace();
    configure_address();
    fprintf(stderr, "brindletd: router up in netns %s, %s @ 192.168.128.1 (%s)\n", NETNS_NAME, IFACE, mac);

    // Without the supervisor the site still runs and reports "not serving".
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        pthread_t tid;
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_create(&tid, &attr, dnsmasq_supervisor, nullptr);
        pthread_attr_destroy(&attr);
    }
    http_serve(ROUTER_PORT, router_handler);
}

void *dnsmasq_supervisor(void *arg)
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
        pid_t pid = fork();
        if (pid == 0) {
            // The daemon has other threads: only exec and _exit from here.
            execvp(argv[0], argv);
            _exit(127);
        }
        if (pid > 0) {
            g_dnsmasq_pid.store(pid);
            // Naming the pid keeps this wait off the command runner's children.
            int st;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            g_dnsmasq_pid.store(-1);
        }
        sleep(RESTART_DELAY_S);
    }
    return nullptr;
}

static void unit_redirect(BufReader *r, Request *q)
{
    char ip[64];
    // Only a path may follow the address: any other target would let the
    // client choose the host the browser is sent to.
    if (q->target[0] != '/') {
        resp(r, 400, TEXT_TYPE, BAD_TARGET_BODY, strlen(BAD_TARGET_BODY), nullptr, nullptr);
        return;
    }
    if (!unit_lease_ip(ip, sizeof ip)) {
        resp(r, 503, TEXT_TYPE, NO_LEASE_BODY, strlen(NO_LEASE_BODY), nullptr, nullptr);
        return;
    }
    char location[LOCATION_CAP];
    snprintf(location, sizeof location, "http://%s%s", ip, q->target);
    // 307 makes the browser repeat the POST with its body at the unit.
    int status = strcmp(q->method, "POST") == 0 ? 307 : 303;
    resp(r, status, HTML_TYPE, "", 0, nullptr, location);
}

static void check_line(StrBuf *sb, const char *query)
{
    char buf[QUERY_CAP];
    KeyValue kv[FORM_MAX];
    str_cut(buf, sizeof buf, query);
    int n = parse_kv(buf, kv, FORM_MAX);
    const char *checked = kv_get(kv, n, "checked");
    if (!checked)
        return;
    const char *alive = kv_get(kv, n, "alive");
    sb_cat(sb, "<p><b>");
    sb_cat_esc(sb, checked);
    sb_catf(sb, "</b> is %s</p>",
            alive && strcmp(alive, "1") == 0 ? "<span style='color:#070'>ALIVE</span> (answered ARP)"
                                             : "<span style='color:#a00'>SILENT</span> (no ARP reply)");
}

static void cell(StrBuf *sb, const char *text)
{
    sb_cat(sb, "<td>");
    sb_cat_esc(sb, text);
    sb_cat(sb, "</td>");
}

static void arp_rows(StrBuf *sb)
{
    ArpEntry arp[TABLE_MAX];
    int n = read_arp(arp, TABLE_MAX);
    for (int i = 0; i < n; i++) {
        sb_cat(sb, "<tr>");
        cell(sb, arp[i].ip);
        cell(sb, arp[i].mac);
        cell(sb, arp[i].dev);
        cell(sb, arp[i].state);
        sb_cat(sb, "</tr>");
    }
    if (n == 0)
        sb_cat(sb, "<tr><td colspan=4>(empty)</td></tr>");
}

static void lease_rows(StrBuf *sb)
{
    Lease ls[TABLE_MAX];
    int n = read_leases(ls, TABLE_MAX);
    for (int i = 0; i < n; i++) {
        sb_cat(sb, "<tr>");
        cell(sb, ls[i].ip);
        cell(sb, ls[i].mac);
        cell(sb, ls[i].hostname);
        cell(sb, ls[i].expires);
        sb_cat(sb, "<td><form method='post' action='/check' style='margin:0'>"
                   "<input type='hidden' name='ip' value='");
        sb_cat_esc(sb, ls[i].ip);
        sb_cat(sb, "'><button type='submit'>Check</button></form></td></tr>");
    }
    if (n == 0)
        sb_cat(sb, "<tr><td colspan=5>(none)</td></tr>");
}

static int dhcp_serving(void)
{
    int pid = g_dnsmasq_pid.load();
    return pid > 0 && kill(pid, 0) == 0;
}

static void status_site(BufReader *r, Request *q)
{
    StrBuf checked, arp, leases, ifaces, body, page;
    sb_init(&checked);
    sb_init(&arp);
    sb_init(&leases);
    sb_init(&ifaces);
    sb_init(&body);
    check_line(&checked, q->query);
    arp_rows(&arp);
    lease_rows(&leases);

    char uptime[64];
    fmt_uptime(uptime, sizeof uptime);
    char ip_prog[] = "ip";
    char ip_br[] = "-br";
    char ip_addr[] = "addr";
    char *argv[] = {ip_prog, ip_br, ip_addr, nullptr};
    if (run_capture(argv, IP_TIMEOUT_MS, &ifaces) < 0)
        sb_cat(&ifaces, "(unavailable)");

    sb_catf(&body, "\n<p>Machine network router &middot; Uptime: %s &middot;\nDHCP %s</p>%s\n"
                   "<h3>Router interfaces</h3><pre>",
            uptime, dhcp_serving() ? "serving" : "not serving", checked.data);
    sb_cat_esc(&body, ifaces.data);
    sb_catf(&body, "</pre>\n<h3>ARP table</h3>\n<table><tr><th>IP</th><th>MAC</th><th>Interface</th>"
                   "<th>State</th></tr>%s</table>\n<h3>DHCP leases</h3>\n<table><tr><th>IP</th><th>MAC</th>"
                   "<th>Hostname</th><th>Expires</th><th></th></tr>%s</table>\n",
            arp.data, leases.data);
    render(&page, "Network Status", body.data, PAGE_REFRESH_S);
    resp_page(r, 200, &page);

    sb_free(&checked);
    sb_free(&arp);
    sb_free(&leases);
    sb_free(&ifaces);
    sb_free(&body);
}

static int is_leased(const char *ip)
{
    Lease ls[TABLE_MAX];
    int n = read_leases(ls, TABLE_MAX);
    for (int i = 0; i < n; i++)
        if (strcmp(ls[i].ip, ip) == 0)
            return 1;
    return 0;
}

static void check_post(BufReader *r, Request *q)
{
    char body[BODY_CAP];
    KeyValue kv[FORM_MAX];
    int n = read_form(r, q, body, sizeof body, kv, FORM_MAX);
    if (n < 0)
        return;
    const char *ip = kv_get(kv, n, "ip");
    // Only what the DHCP server handed out may be probed: the site must
    // not become a scanner for the rest of the network.
    if (!ip || !is_leased(ip)) {
        resp(r, 400, TEXT_TYPE, NOT_LEASED_BODY, strlen(NOT_LEASED_BODY), nullptr, nullptr);
        return;
    }
    int alive = probe_alive(ip);
    StrBuf loc;
    sb_init(&loc);
    sb_cat(&loc, "/?checked=");
    url_encode(&loc, ip);
    sb_catf(&loc, "&alive=%d", alive ? 1 : 0);
    resp(r, 303, HTML_TYPE, "", 0, nullptr, loc.data);
    sb_free(&loc);
}

void router_handler(BufReader *r, Request *q)
{
    char host[HOST_CAP];
    char name[64];
    req_host(q, host, sizeof host);
    str_cut(name, sizeof name, UNIT_NAME);
    lc(name);
    // A browser that reached the router under the unit's name goes on to
    // the unit, whatever it asked for.
    if (strcmp(host, name) == 0) {
        unit_redirect(r, q);
        return;
    }
    if (strcmp(q->method, "GET") == 0) {
        status_site(r, q);
        return;
    }
    if (strcmp(q->method, "POST") == 0) {
        if (strcmp(q->path, "/check") == 0) {
            check_post(r, q);
            return;
        }
        char body[BODY_CAP];
        read_body(r, q, body, sizeof body);
        resp(r, 404, TEXT_TYPE, NOT_FOUND_BODY, strlen(NOT_FOUND_BODY), nullptr, nullptr);
        return;
    }
    resp_unsupported(r, q);
}
