// The router status site, served inside the router namespace.
#include "routersite.h"

#include <cstdio>
#include <cstring>

#include "config.h"
#include "dhcp.h"
#include "pages.h"
#include "plate.h"
#include "request.h"
#include "response.h"
#include "runner.h"
#include "sysinfo.h"
#include "tables.h"
#include "text.h"

static const char NO_LEASE_BODY[] = "unit has no leased address yet\n";
static const char BAD_TARGET_BODY[] = "bad request target\n";
static const char NOT_LEASED_BODY[] = "not a leased address\n";
static const char NOT_FOUND_BODY[] = "not found";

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

static void unit_redirect(BufReader *r, Request *q)
{
    char ip[64];
    // Only a path may follow the address: any other target would let the
    // client choose the host the browser is sent to.
    if (q->target[0] != '/') {
        resp(r, 400, TEXT_PLAIN, BAD_TARGET_BODY, strlen(BAD_TARGET_BODY), nullptr, nullptr);
        return;
    }
    if (!lease_ip_of(LEASE_PATH, UNIT_MAC, ip, sizeof ip)) {
        resp(r, 503, TEXT_PLAIN, NO_LEASE_BODY, strlen(NO_LEASE_BODY), nullptr, nullptr);
        return;
    }
    char location[LOCATION_CAP];
    snprintf(location, sizeof location, "http://%s%s", ip, q->target);
    // 307 makes the browser repeat the POST with its body at the unit.
    int status = strcmp(q->method, "POST") == 0 ? 307 : 303;
    resp(r, status, TEXT_HTML, "", 0, nullptr, location);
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
        sb_cat(sb, "'><button type='submit'>Check</button></form></td></tr>");
    }
    if (n == 0)
        sb_cat(sb, "<tr><td colspan=5>(none)</td></tr>");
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
    return lease_find(ls, read_leases(LEASE_PATH, ls, TABLE_MAX), ip, nullptr) >= 0;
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
        resp(r, 400, TEXT_PLAIN, NOT_LEASED_BODY, strlen(NOT_LEASED_BODY), nullptr, nullptr);
        return;
    }
    int alive = probe_alive(ip);
    StrBuf loc;
    sb_init(&loc);
    sb_cat(&loc, "/?checked=");
    url_encode(&loc, ip);
    sb_catf(&loc, "&alive=%d", alive ? 1 : 0);
    resp(r, 303, TEXT_HTML, "", 0, nullptr, loc.data);
    sb_free(&loc);
}

void site_handler(BufReader *r, Request *q)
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
    if (strcmp(q->method, "GET") == 0 || strcmp(q->method, "HEAD") == 0) {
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
        resp(r, 404, TEXT_PLAIN, NOT_FOUND_BODY, strlen(NOT_FOUND_BODY), nullptr, nullptr);
        return;
    }
    resp_unsupported(r, q);
}
