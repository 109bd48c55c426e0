// The unit status page: what a technician checks first on site.
#include "status.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "config.h"
#include "metrics.h"
#include "pages.h"
#include "plate.h"
#include "relay.h"
#include "uppool.h"
#include "request.h"
#include "response.h"
#include "runner.h"
#include "sysinfo.h"
#include "tables.h"
#include "units.h"
#include "text.h"

static const int IP_CMD_MS = 5000;
static const int STATUS_REFRESH_S = 10;
enum { LEASES_MAX = 128, WARN_CAP = 320 };

// The rebooting page comes here with the seconds the restart took.
static const char RESTARTED_KEY[] = "restarted";
static const long RESTARTED_MAX_S = 86400;
static const char RESTARTED_FMT[] =
    "<p class=\"warn\" role=\"status\">The unit restarted: it was back %ld %s after the reboot was "
    "asked for.</p>";
enum { QUERY_CAP = 256, QUERY_FIELDS = 8 };

static const char ROUTER_ON[] = "ENABLED (this unit is the network master)";
static const char ROUTER_OFF[] = "disabled";
static const char ROUTER_ON_NEXT[] = "ENABLED \xE2\x80\x94 takes effect after the next reboot";
static const char ROUTER_OFF_NEXT[] = "DISABLED \xE2\x80\x94 takes effect after the next reboot";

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

// The router runs when its namespace exists; the setting only takes
// effect at the next start, so the two can differ until then.
int router_running(void)
{
    return access(NETNS_PATH, F_OK) == 0;
}

const char *router_state(void)
{
    int saved = config_dhcp_enabled();
    if (saved != router_running())
        return saved ? ROUTER_ON_NEXT : ROUTER_OFF_NEXT;
    return saved ? ROUTER_ON : ROUTER_OFF;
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
        return up_healthy();
    return metrics_app_up() == 1;
}

void status_page(BufReader *r, Request *q)
{
    char live[32];
    char now[64];
    char up[64];
    char a0[] = "ip", a1[] = "-br", a2[] = "addr", a3[] = "show";
    char *argv[] = {a0, a1, a2, a3, IFACE, nullptr};
    StrBuf b;
    StrBuf ip_out;
    StrBuf page;
    // Without a descriptor to ask with, neither the application nor the
    // addresses can be known: the page says the server is busy rather
    // than showing them as down.
    int app = status_app_health();
    if (app < 0) {
        metrics_count_refused(REFUSED_DESCRIPTORS);
        resp_busy(r);
        return;
    }
    sb_init(&ip_out);
    errno = 0;
    if (run_capture(argv, IP_CMD_MS, &ip_out) < 0) {
        if (up_no_fd(errno)) {
            metrics_count_refused(REFUSED_DESCRIPTORS);
            sb_free(&ip_out);
            resp_busy(r);
            return;
        }
        sb_cat(&ip_out, "(unavailable)");
    }
    sb_init(&b);
    iface_mac(IFACE, live, sizeof live);
    const char *router = router_state();
    utc_now(now, sizeof now);
    fmt_uptime(up, sizeof up);

    long restarted = restarted_s(q);
    if (restarted > 0)
        sb_catf(&b, RESTARTED_FMT, restarted, restarted == 1 ? "second" : "seconds");
    sb_cat(&b, "<table><tr><th>Unit</th><td>");
    sb_cat_esc(&b, UNIT_NAME);
    sb_cat(&b, "</td></tr><tr><th>Identity</th><td>");
    identity_cell(&b, live);
    sb_cat(&b, "</td></tr><tr><th>MAC address</th><td>");
    sb_cat_esc(&b, live);
    sb_cat(&b, "</td></tr><tr><th>DHCP lease</th><td>");
    OwnLease lease;
    own_lease(live, &lease);
    lease_cell(&b, &lease);
    sb_catf(&b, "</td></tr><tr><th>DHCP router</th><td>%s</td></tr>", router);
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
    sb_cat_esc(&b, ip_out.data);
    sb_cat(&b, "</pre>");

    render_shell(&page, "status", "Unit Status", b.data, STATUS_REFRESH_S);
    resp_page(r, 200, &page);
    sb_free(&b);
    sb_free(&ip_out);
}

// The interface's addresses as "address/prefix", IPv4 and IPv6, as a
// JSON array; an interface that cannot be read gives an empty one.
static void json_addresses(StrBuf *b)
{
    struct ifaddrs *all = nullptr;
    int first = 1;
    sb_cat(b, "[");
    if (getifaddrs(&all) == 0) {
        for (struct ifaddrs *a = all; a; a = a->ifa_next) {
            if (!a->ifa_addr || !a->ifa_netmask || strcmp(a->ifa_name, IFACE) != 0)
                continue;
            int fam = a->ifa_addr->sa_family;
            const void *addr;
            const unsigned char *mask;
            size_t mask_len;
            if (fam == AF_INET) {
                addr = &((const struct sockaddr_in *)a->ifa_addr)->sin_addr;
                mask = (const unsigned char *)&((const struct sockaddr_in *)a->ifa_netmask)->sin_addr;
                mask_len = 4;
            } else if (fam == AF_INET6) {
                addr = &((const struct sockaddr_in6 *)a->ifa_addr)->sin6_addr;
                mask = (const unsigned char *)&((const struct sockaddr_in6 *)a->ifa_netmask)->sin6_addr;
                mask_len = 16;
            } else {
                continue;
            }
            char text[INET6_ADDRSTRLEN + 8];
            if (!inet_ntop(fam, addr, text, INET6_ADDRSTRLEN))
                continue;
            int bits = 0;
            for (size_t i = 0; i < mask_len; i++)
                bits += __builtin_popcount(mask[i]);
            size_t used = strlen(text);
            snprintf(text + used, sizeof text - used, "/%d", bits);
            sb_cat(b, first ? "" : ",");
            sb_cat_json(b, text);
            first = 0;
        }
        freeifaddrs(all);
    }
    sb_cat(b, "]");
}

void status_json(BufReader *r)
{
    char live[32];
    char now[64];
    OwnLease lease;
    StrBuf b;
    sb_init(&b);
    iface_mac(IFACE, live, sizeof live);
    utc_iso(now, sizeof now);
    own_lease(live, &lease);
    const char *slash = strchr(SERVER_NAME, '/');

    sb_cat(&b, "{\"name\":");
    sb_cat_json(&b, UNIT_NAME);
    sb_cat(&b, ",\"mac\":");
    sb_cat_json(&b, live);
    sb_cat(&b, ",\"identity_source\":");
    sb_cat_json(&b, IDENTITY_SOURCE);
    sb_cat(&b, ",\"addresses\":");
    json_addresses(&b);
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
            router_running() ? "true" : "false");
    sb_catf(&b, ",\"app_running\":%s", status_app_health() == 1 ? "true" : "false");
    long up = uptime_secs();
    if (up >= 0)
        sb_catf(&b, ",\"uptime_seconds\":%ld", up);
    else
        sb_cat(&b, ",\"uptime_seconds\":null");
    sb_cat(&b, ",\"time\":");
    sb_cat_json(&b, now);
    sb_cat(&b, ",\"version\":");
    sb_cat_json(&b, slash ? slash + 1 : SERVER_NAME);
    sb_cat(&b, "}\n");
    resp_json(r, &b);
}
