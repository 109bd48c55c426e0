// The router status site, served inside the router namespace.
#include "routersite.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "dhcp.h"
#include "host.h"
#include "metrics.h"
#include "monitor.h"
#include "pages.h"
#include "plate.h"
#include "exchange.h"
#include "response.h"
#include "route.h"
#include "runner.h"
#include "samesite.h"
#include "sysinfo.h"
#include "tables.h"
#include "text.h"
#include "unitask.h"
#include "units.h"

static const char NO_LEASE_BODY[] = "unit has no leased address yet\n";
static const char BAD_TARGET_BODY[] = "bad request target\n";
static const char NOT_LEASED_TEXT[] = "not a leased address";
static const char NOT_FOUND_BODY[] = "not found";
static const char HOSTS_ENV[] = "BRINDLET_HOSTS";
static const char MISDIRECTED_BODY[] =
    "This router's site answers to its IP addresses and to the names in BRINDLET_HOSTS, "
    "not to the name this request was sent to.\n";
// The kernel's ARP flags in words: a completed entry has answered.
static const char ARP_ANSWERED[] = "answered (complete)";
static const char ARP_NO_ANSWER[] = "no answer (incomplete)";
static const char DUPLICATE_FMT[] = " <b class='bad'>(name used by %d units)</b>";
// A unit whose saved setting turns its router on while this one serves
// would be a second DHCP server on the network after its next reboot.
static const char ROUTER_SECOND[] = "<b class='bad'>ON: a SECOND router after its next reboot</b>";
static const char ROUTER_THIS[] = "on (this router)";

// Below about 600 px each table row becomes a card of label and value,
// so that nothing (the Check buttons least of all) sits off a phone's
// screen; the labels come from the column headers, which stay for
// screen readers. Long interface lines wrap instead of widening the page.
static const char SITE_STYLE[] =
    "<style>"
    "body pre{white-space:pre-wrap;overflow-wrap:anywhere}"
    ".ok{color:#070}.bad{color:#a00}"
    "@media (max-width:600px){body{margin:1em}"
    "table.cards,table.cards tbody,table.cards tr,table.cards td{display:block}"
    "table.cards tr:first-child{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0)}"
    "table.cards tr{border:1px solid #bbb;margin:0 0 .8em}"
    "table.cards td{border:0;border-top:1px solid #eee;display:grid;grid-template-columns:7em 1fr;"
    "gap:.5em;overflow-wrap:anywhere}"
    "table.cards td:first-child{border-top:0}"
    "table.cards td::before{font-weight:bold}"
    "table.cards td[colspan]{display:block}table.cards td[colspan]::before{content:none}"
    "#arp td:nth-child(1)::before,#leases td:nth-child(1)::before,#units td:nth-child(1)::before{content:'IP'}"
    "#arp td:nth-child(2)::before,#leases td:nth-child(2)::before,#units td:nth-child(2)::before{content:'MAC'}"
    "#arp td:nth-child(3)::before{content:'Interface'}#arp td:nth-child(4)::before{content:'State'}"
    "#leases td:nth-child(3)::before{content:'Hostname'}#leases td:nth-child(4)::before{content:'Expires'}"
    "#leases td:nth-child(5)::before{content:'Check'}"
    "#units td:nth-child(3)::before{content:'Unit'}#units td:nth-child(4)::before{content:'Application'}"
    "#units td:nth-child(5)::before{content:'Uptime'}#units td:nth-child(6)::before{content:'Router'}"
    "#units td:nth-child(7)::before{content:'Password'}"
    "}</style>";

// A unit still on the factory password, which every unit shares, waits
// for a technician to choose its own.
static const char PW_FACTORY_MARK[] = "<b class='bad'>FACTORY: not yet chosen</b>";

static const char RUNNING_SPAN[] = "<span style='color:#070'>running</span>";
static const char NOT_RUNNING_SPAN[] = "<span style='color:#a00'>NOT RUNNING</span>";

enum {
    IP_TIMEOUT_MS = 5000,
    TABLE_MAX = 128,
    FORM_MAX = 16,
    BODY_CAP = 4096,
    QUERY_CAP = 4096,
    HOST_CAP = 256,
    LOCATION_CAP = 8300,
    PAGE_REFRESH_S = 10,
};

static int unit_redirect(Exchange *x)
{
    char ip[64];
    // Only a path may follow the address: any other target would let the
    // client choose the host the browser is sent to.
    if (x->q.target[0] != '/') {
        resp_send(x, 400, TEXT_PLAIN, BAD_TARGET_BODY, strlen(BAD_TARGET_BODY), nullptr, nullptr);
        return EX_KEEP;
    }
    if (!lease_ip_of(LEASE_PATH, UNIT_MAC, ip, sizeof ip)) {
        resp_send(x, 503, TEXT_PLAIN, NO_LEASE_BODY, strlen(NO_LEASE_BODY), nullptr, nullptr);
        return EX_KEEP;
    }
    char location[LOCATION_CAP];
    snprintf(location, sizeof location, "http://%s%s", ip, x->q.target);
    // 307 makes the browser repeat the POST with its body at the unit.
    int status = strcmp(x->q.method, "POST") == 0 ? 307 : 303;
    resp_send(x, status, TEXT_HTML, "", 0, nullptr, location);
    return EX_KEEP;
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
        cell(sb, strcmp(arp[i].state, "yes") == 0 ? ARP_ANSWERED : ARP_NO_ANSWER);
        sb_cat(sb, "</tr>");
    }
    if (n == 0)
        sb_cat(sb, "<tr><td colspan=4>(empty)</td></tr>");
}

static void lease_rows(StrBuf *sb)
{
    Lease ls[TABLE_MAX];
    int n = read_leases(LEASE_PATH, ls, TABLE_MAX);
    for (int i = 0; i < n; i++) {
        sb_cat(sb, "<tr>");
        cell(sb, ls[i].ip);
        cell(sb, ls[i].mac);
        cell(sb, ls[i].hostname);
        cell(sb, ls[i].expires);
        sb_cat(sb, "<td><form method='post' action='/check' style='margin:0'>"
                   "<input type='hidden' name='ip' value='");
        sb_cat_esc(sb, ls[i].ip);
        // Every Check button says which address it checks, so a screen
        // reader's list of buttons is not twenty times "Check".
        sb_cat(sb, "'><button type='submit' aria-label='Check ");
        sb_cat_esc(sb, ls[i].ip);
        sb_cat(sb, "'>Check</button></form></td></tr>");
    }
    if (n == 0)
        sb_cat(sb, "<tr><td colspan=5>(none)</td></tr>");
}

static void fmt_secs(char *buf, size_t size, int64_t s)
{
    snprintf(buf, size, "%lldd %02lld:%02lld", (long long)(s / 86400), (long long)(s % 86400 / 3600),
             (long long)(s % 3600 / 60));
}

// Each leased address and the unit found there, by name, its name
// linking to its front door; a name that two units claim is marked on
// both, since a technician going by it could reach the wrong one.
static void unit_rows(StrBuf *sb)
{
    Lease ls[TABLE_MAX];
    UnitRow *rows = (UnitRow *)malloc(sizeof(UnitRow) * TABLE_MAX);
    int n = read_leases(LEASE_PATH, ls, TABLE_MAX);
    if (rows)
        n = units_look(ls, n, rows);
    else
        n = 0;
    units_sort(rows, n);
    for (int i = 0; i < n; i++) {
        const UnitStatus *st = &rows[i].st;
        sb_cat(sb, "<tr>");
        cell(sb, rows[i].ip);
        cell(sb, rows[i].mac);
        if (!st->answered) {
            sb_cat(sb, "<td>no front door</td><td>&mdash;</td><td>&mdash;</td><td>&mdash;</td><td>&mdash;</td></tr>");
            continue;
        }
        sb_cat(sb, "<td><a href='http://");
        sb_cat_esc(sb, rows[i].ip);
        sb_cat(sb, "/status'>");
        sb_cat_esc(sb, st->name[0] ? st->name : "(no name)");
        sb_cat(sb, "</a>");
        int same = st->name[0] ? units_name_count(rows, n, st->name) : 1;
        if (same > 1)
            sb_catf(sb, DUPLICATE_FMT, same);
        sb_catf(sb, "</td><td>%s</td>",
                st->app_running == 1 ? RUNNING_SPAN : st->app_running == 0 ? NOT_RUNNING_SPAN : "?");
        char up[64] = "?";
        if (st->uptime_s >= 0)
            fmt_secs(up, sizeof up, st->uptime_s);
        cell(sb, up);
        if (st->router_saved == 1 && st->router_running == 1)
            cell(sb, ROUTER_THIS);
        else if (st->router_saved == 1)
            sb_catf(sb, "<td>%s</td>", ROUTER_SECOND);
        else
            cell(sb, st->router_saved == 0 ? "off" : "?");
        if (st->factory_password == 1)
            sb_catf(sb, "<td>%s</td>", PW_FACTORY_MARK);
        else
            cell(sb, st->factory_password == 0 ? "own" : "?");
        sb_cat(sb, "</tr>");
    }
    if (n == 0)
        sb_cat(sb, "<tr><td colspan=7>(none)</td></tr>");
    free(rows);
}

// The interface list without its loopback line: lo is in every
// namespace and tells a technician nothing about the network.
static void drop_loopback(StrBuf *ifaces)
{
    if (!ifaces->data)
        return;
    char *line = ifaces->data;
    while (*line) {
        char *end = strchr(line, '\n');
        size_t len = end ? (size_t)(end - line) + 1 : strlen(line);
        if (strncmp(line, "lo ", 3) == 0) {
            memmove(line, line + len, strlen(line + len) + 1);
            ifaces->len -= len;
        } else {
            line += len;
        }
    }
}

static int status_site(Exchange *x)
{
    StrBuf checked, arp, leases, units, ifaces, body, page;
    sb_init(&checked);
    sb_init(&arp);
    sb_init(&leases);
    sb_init(&units);
    sb_init(&ifaces);
    sb_init(&body);
    check_line(&checked, x->q.query);
    arp_rows(&arp);
    lease_rows(&leases);
    unit_rows(&units);

    char uptime[64];
    fmt_uptime(uptime, sizeof uptime);
    char ip_prog[] = "ip";
    char ip_br[] = "-br";
    char ip_addr[] = "addr";
    char *argv[] = {ip_prog, ip_br, ip_addr, nullptr};
    if (run_capture(argv, IP_TIMEOUT_MS, &ifaces) < 0)
        sb_cat(&ifaces, "(unavailable)");
    drop_loopback(&ifaces);

    sb_catf(&body, "\n<p>Machine network router &middot; Uptime: %s &middot;\nDHCP %s</p>%s\n"
                   "<h2>Router interfaces</h2><pre>",
            uptime, dhcp_serving() ? "serving" : "not serving", checked.data);
    sb_cat_esc(&body, ifaces.data);
    sb_catf(&body, "</pre>\n<h2>Units</h2>\n<table class='cards' id='units'><tr><th>IP</th><th>MAC</th>"
                   "<th>Unit</th><th>Application</th><th>Uptime</th><th>Router setting</th><th>Password</th></tr>%s</table>\n"
                   "<h2>ARP table</h2>\n<table class='cards' id='arp'><tr><th>IP</th><th>MAC</th><th>Interface</th>"
                   "<th>State</th></tr>%s</table>\n<h2>DHCP leases</h2>\n<table class='cards' id='leases'><tr><th>IP</th><th>MAC</th>"
                   "<th>Hostname</th><th>Expires</th><th>Check</th></tr>%s</table>\n",
            units.data, arp.data, leases.data);
    render_live(&page, "Network Status", SITE_STYLE, body.data, PAGE_REFRESH_S);
    resp_page(x, 200, &page);

    sb_free(&checked);
    sb_free(&arp);
    sb_free(&leases);
    sb_free(&units);
    sb_free(&ifaces);
    sb_free(&body);
    return EX_KEEP;
}

// A lease can end between the page and the press: the answer says what
// happened and leads back to the page, which shows the leases as they are.
static void check_refused(Exchange *x, const char *ip)
{
    StrBuf body, page;
    sb_init(&body);
    sb_cat(&body, "<p role='alert'>");
    if (ip && ip[0]) {
        sb_cat(&body, "<b>");
        sb_cat_esc(&body, ip);
        sb_cat(&body, "</b> is ");
    }
    sb_cat(&body, NOT_LEASED_TEXT);
    sb_cat(&body, ": nothing was checked. Its lease may have just ended.</p>\n"
                  "<p><a href='/'>Back to Network Status</a></p>\n");
    render(&page, "Not a leased address", body.data, 0);
    resp_page(x, 400, &page);
    sb_free(&body);
}

static void json_field(StrBuf *sb, const char *sep, const char *key, const char *value)
{
    sb_catf(sb, "%s\"%s\":", sep, key);
    sb_cat_json(sb, value);
}

static void json_int_or_null(StrBuf *sb, const char *key, int64_t v, int known)
{
    if (known)
        sb_catf(sb, ",\"%s\":%lld", key, (long long)v);
    else
        sb_catf(sb, ",\"%s\":null", key);
}

// The same facts as the page, for fleet tools.
// The lease the router holds for one MAC, as the unit's own status JSON
// names it: a unit asks this to show the lease it was given.
static int site_lease(Exchange *x)
{
    char query[QUERY_CAP];
    KeyValue kv[FORM_MAX];
    str_cut(query, sizeof query, x->q.query);
    int n = parse_kv(query, kv, FORM_MAX);
    const char *mac = kv_get(kv, n, "mac");
    Lease ls[TABLE_MAX];
    int nl = read_leases(LEASE_PATH, ls, TABLE_MAX);
    int i = mac && *mac ? lease_find(ls, nl, nullptr, mac) : -1;
    StrBuf b;
    sb_init(&b);
    if (i >= 0) {
        json_field(&b, "{", "lease", ls[i].ip);
        json_field(&b, ",", "lease_expires", ls[i].expires);
        sb_cat(&b, "}\n");
    } else {
        sb_cat(&b, "{\"lease\":null,\"lease_expires\":null}\n");
    }
    resp_json(x, &b);
    return EX_KEEP;
}

static void site_json(Exchange *x)
{
    Lease ls[TABLE_MAX];
    StrBuf b;
    sb_init(&b);
    int n = read_leases(LEASE_PATH, ls, TABLE_MAX);
    long up = uptime_secs();
    if (up >= 0)
        sb_catf(&b, "{\"uptime_seconds\":%ld", up);
    else
        sb_cat(&b, "{\"uptime_seconds\":null");
    sb_catf(&b, ",\"dhcp_serving\":%s,\"leases\":[", dhcp_serving() ? "true" : "false");
    for (int i = 0; i < n; i++) {
        json_field(&b, i ? ",{" : "{", "ip", ls[i].ip);
        json_field(&b, ",", "mac", ls[i].mac);
        json_field(&b, ",", "hostname", ls[i].hostname);
        json_field(&b, ",", "expires", ls[i].expires);
        sb_cat(&b, "}");
    }
    sb_cat(&b, "],\"arp\":[");
    {
        ArpEntry arp[TABLE_MAX];
        int na = read_arp(arp, TABLE_MAX);
        for (int i = 0; i < na; i++) {
            json_field(&b, i ? ",{" : "{", "ip", arp[i].ip);
            json_field(&b, ",", "mac", arp[i].mac);
            json_field(&b, ",", "dev", arp[i].dev);
            json_field(&b, ",", "state", arp[i].state);
            sb_cat(&b, "}");
        }
    }
    sb_cat(&b, "],\"units\":[");
    UnitRow *rows = (UnitRow *)malloc(sizeof(UnitRow) * TABLE_MAX);
    int nu = rows ? units_look(ls, n, rows) : 0;
    for (int i = 0; i < nu; i++) {
        const UnitStatus *st = &rows[i].st;
        json_field(&b, i ? ",{" : "{", "ip", rows[i].ip);
        json_field(&b, ",", "mac", rows[i].mac);
        sb_catf(&b, ",\"answered\":%s", st->answered ? "true" : "false");
        if (st->answered && st->name[0])
            json_field(&b, ",", "name", st->name);
        else
            sb_cat(&b, ",\"name\":null");
        if (st->answered && st->app_running >= 0)
            sb_catf(&b, ",\"app_running\":%s", st->app_running ? "true" : "false");
        else
            sb_cat(&b, ",\"app_running\":null");
        json_int_or_null(&b, "uptime_seconds", st->uptime_s, st->answered && st->uptime_s >= 0);
        sb_catf(&b, ",\"router_saved\":%s",
                st->router_saved == 1 ? "true" : st->router_saved == 0 ? "false" : "null");
        sb_catf(&b, ",\"factory_password\":%s",
                st->factory_password == 1 ? "true" : st->factory_password == 0 ? "false" : "null");
        sb_cat(&b, "}");
    }
    free(rows);
    sb_catf(&b, "],\"unit_asks\":%llu}\n", (unsigned long long)unitask_sent());
    resp_json(x, &b);
}

static int is_leased(const char *ip)
{
    Lease ls[TABLE_MAX];
    return lease_find(ls, read_leases(LEASE_PATH, ls, TABLE_MAX), ip, nullptr) >= 0;
}

static void check_cross_site(Exchange *x)
{
    StrBuf page;
    render(&page, "Refused",
           "<p role='alert'>Refused: this Check was sent by a page of another site, not by this router's "
           "own page. Nothing was checked.</p>\n<p><a href='/'>Back to Network Status</a></p>\n",
           0);
    resp_page(x, 403, &page);
}

static int check_post(Exchange *x)
{
    char body[BODY_CAP];
    KeyValue kv[FORM_MAX];
    int n = req_read_form(&x->r, &x->q, body, sizeof body, kv, FORM_MAX);
    if (n < 0)
        return EX_KEEP;
    // Another site's page must not make a technician's browser probe.
    if (!samesite_ok(&x->q)) {
        check_cross_site(x);
        return EX_KEEP;
    }
    const char *ip = kv_get(kv, n, "ip");
    // Only what the DHCP server handed out may be probed: the site must
    // not become a scanner for the rest of the network.
    if (!ip || !is_leased(ip)) {
        check_refused(x, ip);
        return EX_KEEP;
    }
    int alive = probe_alive(ip);
    StrBuf loc;
    sb_init(&loc);
    sb_cat(&loc, "/?checked=");
    url_encode(&loc, ip);
    sb_catf(&loc, "&alive=%d", alive ? 1 : 0);
    resp_send(x, 303, TEXT_HTML, "", 0, nullptr, loc.data);
    sb_free(&loc);
    return EX_KEEP;
}

// The site's pages, or their facts as JSON for a client that asks for them.
static int site_page(Exchange *x)
{
    if (!req_wants_json(&x->q))
        return status_site(x);
    site_json(x);
    return EX_KEEP;
}

// A POST to anything but the check: its body is read so that the
// connection can carry the next request.
static int site_not_found(Exchange *x)
{
    char body[BODY_CAP];
    req_read_body(&x->r, &x->q, body, sizeof body);
    resp_send(x, 404, TEXT_PLAIN, NOT_FOUND_BODY, strlen(NOT_FOUND_BODY), nullptr, nullptr);
    return EX_KEEP;
}

// Every other GET and HEAD is the status site; a method no row allows
// is answered 501. The router counts no requests, so every label is its own.
static const RouteRow SITE_ROUTES[] = {
    {ROUTE_M_READ, "/metrics", monitor_router, ROUTE_OWN},
    {ROUTE_M_READ, "/prometheus-targets", monitor_targets, ROUTE_OWN},
    {ROUTE_M_READ, "/lease", site_lease, ROUTE_OWN},
    {ROUTE_M_READ, nullptr, site_page, ROUTE_OWN},
    {ROUTE_M_POST, "/check", check_post, ROUTE_OWN},
    {ROUTE_M_POST, nullptr, site_not_found, ROUTE_OWN},
    {0, nullptr, nullptr, 0},
};

const RouteRow *site_route(const char *method, const char *path)
{
    return route_find(SITE_ROUTES, route_method_bit(method), path);
}

int site_handler(Exchange *x)
{
    char host[HOST_CAP];
    char name[64];
    req_host(&x->q, host, sizeof host);
    str_cut(name, sizeof name, UNIT_NAME);
    lc(name);
    // A browser that reached the router under the unit's name goes on to
    // the unit, whatever it asked for.
    if (strcmp(host, name) == 0) {
        return unit_redirect(x);
    }
    // Under a name the router does not know, the site would be another
    // site's to script; scripts that send no Host are served.
    const char *hosts = getenv(HOSTS_ENV);
    if (!host_ok(req_header(&x->q, "Host"), "", hosts ? hosts : "")) {
        char body[BODY_CAP];
        if (strcmp(x->q.method, "POST") == 0)
            req_read_body(&x->r, &x->q, body, sizeof body);
        metrics_count_refused(REFUSED_HOST);
        resp_send(x, 421, TEXT_PLAIN, MISDIRECTED_BODY, strlen(MISDIRECTED_BODY), nullptr, nullptr);
        return EX_KEEP;
    }
    const RouteRow *row = site_route(x->q.method, x->q.path);
    return row ? row->handler(x) : resp_unsupported(x);
}
