// The unit status page: what a technician checks first on site.
#include "status.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "config.h"
#include "guard.h"
#include "log.h"
#include "metrics.h"
#include "pages.h"
#include "plate.h"
#include "relay.h"
#include "upconn.h"
#include "exchange.h"
#include "response.h"
#include "routerstate.h"
#include "sysinfo.h"
#include "tables.h"
#include "units.h"
#include "text.h"

static const int STATUS_REFRESH_S = 10;
enum { LEASES_MAX = 128, WARN_CAP = 320 };

// The rebooting page comes here with the seconds the restart took.
static const char RESTARTED_KEY[] = "restarted";
static const long RESTARTED_MAX_S = 86400;
static const char RESTARTED_FMT[] =
    "<p class=\"warn\" role=\"status\">The unit restarted: it was back %ld %s after the reboot was "
    "asked for.</p>";
enum { QUERY_CAP = 256, QUERY_FIELDS = 8 };

// The interface facing the machine network, as the kernel lists it.
static const char NO_IFACE_HEAD[] = "not known: this unit has no interface ";
static const char NO_IFACE_TAIL[] = " (BRINDLET_IFACE names the one facing the machine network)";
static const char ADDRS_UNAVAILABLE[] = "(unavailable: the interface addresses cannot be read)";
// 1 while reading the addresses fails, so that is logged once.
static std::atomic<int> g_addrs_failed_said;

// Which password guards the settings: a unit still on the factory one is
// open to anyone who has read the manual, so the page says it in red.
static const char PW_FACTORY_CELL[] =
    "<span style='color:#a00'>FACTORY PASSWORD</span> \xE2\x80\x94 choose this unit's own on the "
    "<a class='inline' href='/network'>network page</a>";
static const char PW_SERVICE_CELL[] = "set by the service";
static const char PW_OWN_CELL[] = "this unit's own";
static const char PW_UNREADABLE_CELL[] = "<span style='color:#a00'>stored password unreadable</span>";

static const char *password_cell(void)
{
    if (guard_password_by_service())
        return PW_SERVICE_CELL;
    if (guard_factory_password())
        return PW_FACTORY_CELL;
    return guard_password_unreadable() ? PW_UNREADABLE_CELL : PW_OWN_CELL;
}

// Where this unit's lease is known: the router unit reads its own lease
// file; every other unit asks the router, which holds the lease.
enum { LEASE_LOCAL, LEASE_ROUTER, LEASE_NONE, LEASE_UNKNOWN };
static const char *const LEASE_SOURCE_NAME[] = {"local", "router", "none", "unknown"};

struct OwnLease {
    int source;
    char ip[64];
    char expires[64];
};

static void own_lease(const char *live_mac, OwnLease *out)
{
    Lease leases[LEASES_MAX];
    int n = read_leases(LEASE_PATH, leases, LEASES_MAX);
    int i = lease_find(leases, n, nullptr, live_mac);
    out->ip[0] = out->expires[0] = '\0';
    if (i >= 0) {
        out->source = LEASE_LOCAL;
        str_cut(out->ip, sizeof out->ip, leases[i].ip);
        str_cut(out->expires, sizeof out->expires, leases[i].expires);
        return;
    }
    UnitStatus st;
    if (!units_router_lease(live_mac, &st)) {
        out->source = LEASE_UNKNOWN;
        return;
    }
    out->source = st.lease[0] ? LEASE_ROUTER : LEASE_NONE;
    str_cut(out->ip, sizeof out->ip, st.lease);
    str_cut(out->expires, sizeof out->expires, st.lease_expires);
}

// The lease, or plainly where the unit's address came from instead.
static void lease_cell(StrBuf *b, const OwnLease *l)
{
    if (l->source == LEASE_LOCAL || l->source == LEASE_ROUTER) {
        sb_cat_esc(b, l->ip);
        sb_cat(b, " &nbsp;(expires ");
        sb_cat_esc(b, l->expires);
        sb_cat(b, l->source == LEASE_LOCAL ? "; from this unit's own DHCP router)" : "; as the router ");
        if (l->source == LEASE_ROUTER) {
            sb_cat(b, UNITS_ROUTER_IP);
            sb_cat(b, " holds it)");
        }
    } else if (l->source == LEASE_NONE) {
        sb_catf(b, "none: the router %s holds no lease for this unit, so its addresses (below) were set "
                   "another way (by hand, or by another DHCP server)", UNITS_ROUTER_IP);
    } else {
        sb_catf(b, "not known: no router answered at %s within 0.5 s; this unit's addresses are listed below",
                UNITS_ROUTER_IP);
    }
}

static void identity_cell(StrBuf *b, const char *live_mac)
{
    char warn[WARN_CAP] = "";
    struct utsname un;
    const char *host = uname(&un) == 0 ? un.nodename : "";
    if (strcasecmp(UNIT_MAC, live_mac) != 0)
        snprintf(warn, sizeof warn, "plate MAC differs from live interface (%s)", live_mac);
    if (strcmp(UNIT_NAME, host) != 0) {
        size_t used = strlen(warn);
        snprintf(warn + used, sizeof warn - used, "%splate name differs from OS hostname (%s)",
                 used ? "; " : "", host);
    }
    sb_cat_esc(b, IDENTITY_SOURCE);
    if (warn[0]) {
        sb_cat(b, " <span style='color:#a60'><b>");
        sb_cat_esc(b, warn);
        sb_cat(b, "</b></span>");
    }
}

// The restart's duration in whole seconds from the query, or 0 when it
// names none (or nonsense): only a number between 1 s and a day is shown.
static long restarted_s(const Request *q)
{
    char query[QUERY_CAP];
    KeyValue kv[QUERY_FIELDS];
    str_cut(query, sizeof query, q->query);
    int n = parse_kv(query, kv, QUERY_FIELDS);
    const char *v = kv_get(kv, n, RESTARTED_KEY);
    if (!v || !*v || strspn(v, "0123456789") != strlen(v) || strlen(v) > 6)
        return 0;
    long s = strtol(v, nullptr, 10);
    return s >= 1 && s <= RESTARTED_MAX_S ? s : 0;
}

// The probe runs when its last answer is older than this: however many
// pages and scrapers ask, a hung application costs one of them a second
// the probe's time-out, and the rest take the answer that is there.
static const int64_t APP_ANSWER_MAX_AGE_MS = 1000;

int status_app_health(void)
{
    if (metrics_app_probe_due(APP_ANSWER_MAX_AGE_MS))
        return upconn_healthy();
    return metrics_app_up() == 1;
}

// The interface's addresses; -1 (errno) when they cannot be read, said
// once in the log until they can again.
static int read_addrs(IfaceAddrs *a)
{
    if (iface_addrs(IFACE, a) == 0) {
        g_addrs_failed_said = 0;
        return 0;
    }
    int err = errno;
    if (g_addrs_failed_said.exchange(1) == 0)
        log_line("interface addresses of %s unavailable: %s", IFACE, strerror(err));
    errno = err;
    return -1;
}

static void no_iface(StrBuf *b)
{
    sb_cat(b, NO_IFACE_HEAD);
    sb_cat_esc(b, IFACE);
    sb_cat(b, NO_IFACE_TAIL);
}

// One line as the operator knows it: name, state, addresses.
static void addrs_box(StrBuf *b, int rc, const IfaceAddrs *a)
{
    if (rc < 0) {
        sb_cat(b, ADDRS_UNAVAILABLE);
        return;
    }
    if (!a->present) {
        no_iface(b);
        return;
    }
    char head[64];
    snprintf(head, sizeof head, "%-16s %-10s", IFACE, a->up ? "UP" : "DOWN");
    sb_cat_esc(b, head);
    for (int i = 0; i < a->n; i++) {
        sb_cat(b, " ");
        sb_cat_esc(b, a->addr[i]);
    }
    if (a->n == 0)
        sb_cat(b, " (no addresses)");
}

int status_page(Exchange *x)
{
    char live[32];
    char now[64];
    char up[64];
    IfaceAddrs addrs;
    StrBuf b;
    StrBuf page;
    // Without a descriptor to ask with, neither the application nor the
    // addresses can be known: the page says the server is busy rather
    // than showing them as down.
    int app = status_app_health();
    if (app < 0) {
        metrics_count_refused(REFUSED_DESCRIPTORS);
        resp_busy(x);
        return EX_KEEP;
    }
    int addrs_rc = read_addrs(&addrs);
    if (addrs_rc < 0 && upconn_no_fd(errno)) {
        metrics_count_refused(REFUSED_DESCRIPTORS);
        resp_busy(x);
        return EX_KEEP;
    }
    sb_init(&b);
    iface_mac(IFACE, live, sizeof live);
    const char *router = routerstate_line();
    utc_now(now, sizeof now);
    fmt_uptime(up, sizeof up);

    long restarted = restarted_s(&x->q);
    if (restarted > 0)
        sb_catf(&b, RESTARTED_FMT, restarted, restarted == 1 ? "second" : "seconds");
    sb_cat(&b, "<table><tr><th>Unit</th><td>");
    sb_cat_esc(&b, UNIT_NAME);
    sb_cat(&b, "</td></tr><tr><th>Identity</th><td>");
    identity_cell(&b, live);
    sb_cat(&b, "</td></tr><tr><th>MAC address</th><td>");
    if (addrs_rc == 0 && !addrs.present) {
        no_iface(&b);
    } else {
        sb_cat_esc(&b, live);
    }
    sb_cat(&b, "</td></tr><tr><th>DHCP lease</th><td>");
    OwnLease lease;
    own_lease(live, &lease);
    lease_cell(&b, &lease);
    sb_catf(&b, "</td></tr><tr><th>DHCP router</th><td>%s</td></tr>", router);
    sb_catf(&b, "<tr><th>Password</th><td>%s</td></tr>", password_cell());
    sb_catf(&b, "<tr><th>Application</th><td>%s</td></tr>",
            app ? "<span style='color:#070'>running</span>"
                          : "<span style='color:#a00'>NOT RUNNING</span>");
    sb_cat(&b, "<tr><th>mDNS names</th><td>");
    sb_cat_esc(&b, UNIT_NAME);
    sb_cat(&b, ".local</td></tr><tr><th>System time</th><td>");
    sb_cat_esc(&b, now);
    sb_cat(&b, "</td></tr><tr><th>Uptime</th><td>");
    sb_cat_esc(&b, up);
    // The box wraps on a phone and scrolls where it cannot; as a named
    // region in the tab order a keyboard can scroll it too.
    sb_cat(&b, "</td></tr></table><h3 id=\"ifaces-head\">Interface addresses</h3>"
               "<pre id=\"ifaces\" class=\"box\" tabindex=\"0\" role=\"region\" "
               "aria-labelledby=\"ifaces-head\">");
    addrs_box(&b, addrs_rc, &addrs);
    sb_cat(&b, "</pre>");

    render_shell(&page, "status", "Unit Status", b.data, STATUS_REFRESH_S);
    resp_page(x, 200, &page);
    sb_free(&b);
    return EX_KEEP;
}

// The interface's addresses as "address/prefix", IPv4 and IPv6, as a
// JSON array; null when they cannot be read, empty without the interface.
static void json_addresses(StrBuf *b, int rc, const IfaceAddrs *a)
{
    if (rc < 0) {
        sb_cat(b, "null");
        return;
    }
    sb_cat(b, "[");
    for (int i = 0; i < a->n; i++) {
        sb_cat(b, i ? "," : "");
        sb_cat_json(b, a->addr[i]);
    }
    sb_cat(b, "]");
}

void status_json(Exchange *x)
{
    char live[32];
    char now[64];
    OwnLease lease;
    IfaceAddrs addrs;
    StrBuf b;
    int addrs_rc = read_addrs(&addrs);
    sb_init(&b);
    iface_mac(IFACE, live, sizeof live);
    utc_iso(now, sizeof now);
    own_lease(live, &lease);

    sb_cat(&b, "{\"name\":");
    sb_cat_json(&b, UNIT_NAME);
    sb_cat(&b, ",\"mac\":");
    sb_cat_json(&b, live);
    sb_cat(&b, ",\"identity_source\":");
    sb_cat_json(&b, IDENTITY_SOURCE);
    sb_cat(&b, ",\"interface\":{\"name\":");
    sb_cat_json(&b, IFACE);
    sb_cat(&b, ",\"present\":");
    sb_cat(&b, addrs_rc < 0 ? "null}" : addrs.present ? "true}" : "false}");
    sb_cat(&b, ",\"addresses\":");
    json_addresses(&b, addrs_rc, &addrs);
    sb_cat(&b, ",\"lease\":");
    if (lease.ip[0])
        sb_cat_json(&b, lease.ip);
    else
        sb_cat(&b, "null");
    sb_cat(&b, ",\"lease_expires\":");
    if (lease.ip[0])
        sb_cat_json(&b, lease.expires);
    else
        sb_cat(&b, "null");
    sb_cat(&b, ",\"lease_source\":");
    sb_cat_json(&b, LEASE_SOURCE_NAME[lease.source]);
    sb_catf(&b, ",\"router\":{\"saved\":%s,\"running\":%s}", config_dhcp_enabled() ? "true" : "false",
            routerstate_running() ? "true" : "false");
    sb_catf(&b, ",\"app_running\":%s", status_app_health() == 1 ? "true" : "false");
    sb_catf(&b, ",\"factory_password\":%s", guard_factory_password() ? "true" : "false");
    long up = uptime_secs();
    if (up >= 0)
        sb_catf(&b, ",\"uptime_seconds\":%ld", up);
    else
        sb_cat(&b, ",\"uptime_seconds\":null");
    sb_cat(&b, ",\"time\":");
    sb_cat_json(&b, now);
    sb_cat(&b, ",\"version\":");
    sb_cat_json(&b, SERVER_VERSION);
    sb_cat(&b, "}\n");
    resp_json(x, &b);
}
