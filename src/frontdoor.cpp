// Front door: the unit's own pages on port 80 (the root answer, the
// status page, the network settings and reboot) and the reverse proxy
// that hands every other GET and POST to the application.
#include "frontdoor.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <atomic>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "config.h"
#include "guard.h"
#include "pages.h"
#include "plate.h"
#include "relay.h"

static const int HTTP_PORT = 80;
static const char APP_HOST[] = "127.0.0.1";
static const int APP_PORT = 8090;

static const int PROBE_CONNECT_MS = 1000;
static const int PROBE_IO_TIMEOUT_S = 1;
static const int PROBE_LINE_CAP = 256;
static const char PROBE_REQUEST[] =
    "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8090\r\nConnection: close\r\n\r\n";
static const int IP_CMD_MS = 5000;
static const int STATUS_REFRESH_S = 10;
enum { LEASES_MAX = 128, WARN_CAP = 320 };

enum { FORM_CAP = 4096, FORM_FIELDS = 16, COOKIE_CAP = 128, PEER_CAP = 64 };
static const char FACTORY_PASSWORD[] = "6093";
static const useconds_t REBOOT_DELAY_US = 1500000;
static const int REBOOT_CMD_MS = 15000;
static const char ROUTER_NETNS_PATH[] = "/run/netns/machrouter";

static const char ROOT_TEXT[] = "Tarquell\n";
static const char HTML[] = "text/html; charset=utf-8";
static const char NET_TITLE[] = "Network Configuration";
static const char NET_WRONG_TITLE[] = "Network Configuration \xE2\x80\x94 wrong password";
static const char LOGIN_REQUIRED[] = "login required";
static const char ROUTER_ON[] = "ENABLED (this unit is the network master)";
static const char ROUTER_OFF[] = "disabled";
static const char ROUTER_ON_NEXT[] = "ENABLED \xE2\x80\x94 takes effect after the next reboot";
static const char ROUTER_OFF_NEXT[] = "DISABLED \xE2\x80\x94 takes effect after the next reboot";

#define NET_FORM                                                                 \
    "\n<form method=\"post\" action=\"/network/save\">\n"                       \
    "<p><label><input type=\"checkbox\" name=\"dhcp_server\" %s>\n"             \
    "Enable the DHCP router on this unit</label></p>\n"                         \
    "<p><input type=\"submit\" value=\"OK\"> &nbsp; (saves to config file;\n"   \
    "takes effect on next reboot)</p></form>\n"                                 \
    "<form method=\"post\" action=\"/network/reboot\"\n"                        \
    "onsubmit=\"return confirm('Reboot the unit now?');\">\n"                   \
    "<p><button type=\"submit\">Reboot Now</button></p></form>\n"               \
    "<p style=\"color:#666\">Only ONE unit on a network may have the router\n"  \
    "enabled, and it must never be enabled on a managed (customer or office)\n" \
    "network that already has a DHCP server.</p>\n"

#define NET_PENDING_FMT "\n<p>DHCP router: <b>%s</b></p>"

static const char FACTORY_NOTE[] =
    "\n<p><b>This unit still uses the factory password.</b> Set another one in the\n"
    "environment variable <code>BRINDLET_NET_PASSWORD</code> of the front door service\n"
    "(<code>systemctl edit brindletd-frontdoor.service</code>, then restart it).</p>";

static const char LOGOUT_FORM[] =
    "<form method=\"post\" action=\"/network/logout\">\n"
    "<p><button type=\"submit\">Log out</button></p></form>\n";

#define SAVED_FMT                                                              \
    "<p>Saved. The DHCP router will be <b>%s</b> after the next reboot.</p>"  \
    "<form method=\"post\" action=\"/network/reboot\"\n"                     \
    "onsubmit=\"return confirm('Reboot the unit now?');\">"                   \
    "<p><a href='/network'>Back</a> &nbsp; "                                  \
    "<button type=\"submit\">Reboot now</button></p></form>"

static const char CROSS_SITE_BODY[] =
    "<p>Refused: this request was sent by a page of another site, not by this unit's own\n"
    "page. Nothing was changed.</p><p><a href='/network'>Back</a></p>";

#define TOO_MANY_FMT                                                                   \
    "<p>Too many wrong passwords from this address. Try again in %d seconds.</p>" \
    "<p><a href='/network'>Back</a></p>"

static const char NOT_SAVED_BODY[] =
    "<p>The setting was <b>not saved</b>: the settings file could not be written, so the "
    "DHCP router setting stays as it was.</p><p><a href='/network'>Back</a></p>";

static const char REBOOTING_BODY[] =
    "<p>The unit is rebooting now. This page will not respond until it is back up.</p>";

// While this process has a reboot under way the rebooting page answers
// 200; the process that starts after the reboot sends it on to /status,
// which the script notices as a followed redirect.
static const char REBOOT_WATCH[] =
    "\n<p>This page checks the unit every few seconds and opens the status page once it\n"
    "answers again.</p>\n<p><a href='/status'>Open the status page</a></p>\n"
    "<script>\n"
    "(function () {\n"
    "  function poll() {\n"
    "    fetch('/network/rebooting', {cache: 'no-store'}).then(function (r) {\n"
    "      if (r.ok && r.redirected) location.replace('/status');\n"
    "      else setTimeout(poll, 3000);\n"
    "    }, function () { setTimeout(poll, 3000); });\n"
    "  }\n"
    "  setTimeout(poll, 3000);\n"
    "})();\n"
    "</script>";

static const char REBOOT_FAILED_BODY[] =
    "<p>The unit could not start the reboot and keeps running. Please try again.</p>"
    "<p><a href='/network'>Back</a></p>";

/* ---- helpers ---- */

static void set_io_timeouts(int fd, int seconds)
{
    struct timeval tv = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

static void send_page(BufReader *r, int status, const char *nav_key, const char *title,
                      const char *body)
{
    StrBuf page;
    render_shell(&page, nav_key, title, body, 0);
    resp_page(r, status, &page);
}

/* ---- unit status page ---- */

// 1 when GET /healthz on the application answers with status 200.
static int app_running(void)
{
    char line[PROBE_LINE_CAP];
    BufReader br;
    int ok = 0;
    int fd = tcp_connect(APP_HOST, APP_PORT, PROBE_CONNECT_MS);
    if (fd < 0)
        return 0;
    set_io_timeouts(fd, PROBE_IO_TIMEOUT_S);
    if (write_all(fd, PROBE_REQUEST, sizeof PROBE_REQUEST - 1) == 0) {
        memset(&br, 0, sizeof br);
        br.fd = fd;
        if (br_line(&br, line, sizeof line) > 0) {
            const char *sp = strchr(line, ' ');
            ok = sp && strncmp(sp, " 200 ", 5) == 0;
        }
    }
    close(fd);
    return ok;
}

static void lease_cell(StrBuf *b, const char *live_mac)
{
    Lease leases[LEASES_MAX];
    int n = read_leases(leases, LEASES_MAX);
    for (int i = 0; i < n; i++) {
        if (strcasecmp(leases[i].mac, live_mac) != 0)
            continue;
        sb_cat_esc(b, leases[i].ip);
        sb_cat(b, " &nbsp;(expires ");
        sb_cat_esc(b, leases[i].expires);
        sb_cat(b, ")");
        return;
    }
    sb_cat(b, "&mdash; (no lease)");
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
static int router_running(void)
{
    return access(ROUTER_NETNS_PATH, F_OK) == 0;
}

static const char *router_state(void)
{
    int saved = config_dhcp_enabled();
    if (saved != router_running())
        return saved ? ROUTER_ON_NEXT : ROUTER_OFF_NEXT;
    return saved ? ROUTER_ON : ROUTER_OFF;
}

void status_page(BufReader *r, Request *q)
{
    (void)q;
    char live[32];
    char now[64];
    char up[64];
    char a0[] = "ip", a1[] = "-br", a2[] = "addr", a3[] = "show";
    char *argv[] = {a0, a1, a2, a3, IFACE, nullptr};
    StrBuf b;
    StrBuf ip_out;
    StrBuf page;
    sb_init(&b);
    sb_init(&ip_out);
    iface_mac(IFACE, live, sizeof live);
    const char *router = router_state();
    utc_now(now, sizeof now);
    fmt_uptime(up, sizeof up);

    sb_cat(&b, "<table><tr><th>Unit</th><td>");
    sb_cat_esc(&b, UNIT_NAME);
    sb_cat(&b, "</td></tr><tr><th>Identity</th><td>");
    identity_cell(&b, live);
    sb_cat(&b, "</td></tr><tr><th>MAC address</th><td>");
    sb_cat_esc(&b, live);
    sb_cat(&b, "</td></tr><tr><th>DHCP lease</th><td>");
    lease_cell(&b, live);
    sb_catf(&b, "</td></tr><tr><th>DHCP router</th><td>%s</td></tr>", router);
    sb_catf(&b, "<tr><th>Application</th><td>%s</td></tr>",
            app_running() ? "<span style='color:#070'>running</span>"
                          : "<span style='color:#a00'>NOT RUNNING</span>");
    sb_cat(&b, "<tr><th>mDNS names</th><td>");
    sb_cat_esc(&b, UNIT_NAME);
    sb_cat(&b, ".local</td></tr><tr><th>System time</th><td>");
    sb_cat_esc(&b, now);
    sb_cat(&b, "</td></tr><tr><th>Uptime</th><td>");
    sb_cat_esc(&b, up);
    sb_cat(&b, "</td></tr></table><h3>Interface addresses</h3><pre>");
    if (run_capture(argv, IP_CMD_MS, &ip_out) < 0)
        sb_cat(&ip_out, "(unavailable)");
    sb_cat_esc(&b, ip_out.data);
    sb_cat(&b, "</pre>");

    render_shell(&page, "status", "Unit Status", b.data, STATUS_REFRESH_S);
    resp_page(r, 200, &page);
    sb_free(&b);
    sb_free(&ip_out);
}

/* ---- network settings and reboot ---- */

static std::atomic<int> g_reboot_pending;

static const char *net_password(void)
{
    const char *p = getenv("BRINDLET_NET_PASSWORD");
    return p && *p ? p : FACTORY_PASSWORD;
}

// Reads the form body, then refuses a request that another site's page
// sent and, with need_login, one without a live login. 1 when the route
// may go on; 0 when it has been answered or the connection must close.
static int net_gate(BufReader *r, Request *q, char *form, size_t cap, int need_login)
{
    if (read_body(r, q, form, cap) < 0) {
        q->keep_alive = 0;
        return 0;
    }
    if (!guard_same_site(q)) {
        send_page(r, 403, "network", NET_TITLE, CROSS_SITE_BODY);
        return 0;
    }
    if (need_login && !tok_ok(q)) {
        resp(r, 403, TEXT_PLAIN, LOGIN_REQUIRED, sizeof LOGIN_REQUIRED - 1, nullptr, nullptr);
        return 0;
    }
    return 1;
}

// The wait goes out as Retry-After too, for clients other than a browser.
// Frees page.
static void send_retry_page(BufReader *r, int wait_s, StrBuf *page)
{
    char extra[48];
    int k = snprintf(extra, sizeof extra, "Retry-After: %d\r\n", wait_s);
    if (page->failed || k < 0 || (size_t)k >= sizeof extra) {
        resp_page(r, 429, page);
        return;
    }
    resp_extra(r, 429, HTML, page->data, page->len, nullptr, nullptr, extra);
    sb_free(page);
}

void net_page(BufReader *r, Request *q)
{
    StrBuf page;
    if (tok_ok(q)) {
        StrBuf body = {};
        int saved = config_dhcp_enabled();
        if (saved != router_running())
            sb_catf(&body, NET_PENDING_FMT, router_state());
        sb_catf(&body, NET_FORM, saved ? "checked" : "");
        sb_cat(&body, LOGOUT_FORM);
        if (strcmp(net_password(), FACTORY_PASSWORD) == 0)
            sb_cat(&body, FACTORY_NOTE);
        render_shell(&page, "network", NET_TITLE, body.data, 0);
        sb_free(&body);
    } else {
        shell_login(&page, "network", NET_TITLE, "/network/login");
    }
    resp_page(r, 200, &page);
}

void net_login(BufReader *r, Request *q)
{
    char form[FORM_CAP];
    char cookie[COOKIE_CAP];
    char peer[PEER_CAP];
    KeyValue kv[FORM_FIELDS];
    if (!net_gate(r, q, form, sizeof form, 0))
        return;
    guard_peer(r->fd, peer, sizeof peer);
    int wait_s = guard_wait(peer);
    if (wait_s > 0) {
        StrBuf body = {};
        StrBuf page;
        sb_catf(&body, TOO_MANY_FMT, wait_s);
        render_shell(&page, "network", NET_TITLE, body.data, 0);
        sb_free(&body);
        send_retry_page(r, wait_s, &page);
        return;
    }
    int n = parse_kv(form, kv, FORM_FIELDS);
    const char *given = kv_get(kv, n, "password");
    if (given && str_eq_ct(given, net_password())) {
        guard_passed(peer);
        int granted = tok_grant(cookie, sizeof cookie);
        resp(r, 303, HTML, "", 0, granted ? cookie : nullptr, "/network");
    } else {
        StrBuf page;
        guard_failed(peer);
        shell_login(&page, "network", NET_WRONG_TITLE, "/network/login");
        resp_page(r, 200, &page);
    }
}

void net_logout(BufReader *r, Request *q)
{
    if (!net_gate(r, q, nullptr, 0, 0))
        return;
    tok_forget(q);
    resp(r, 303, HTML, "", 0, tok_clear_cookie(), "/network");
}

void net_save(BufReader *r, Request *q)
{
    char form[FORM_CAP];
    KeyValue kv[FORM_FIELDS];
    if (!net_gate(r, q, form, sizeof form, 1))
        return;
    int n = parse_kv(form, kv, FORM_FIELDS);
    int enabled = kv_get(kv, n, "dhcp_server") != nullptr;
    if (config_save_dhcp(enabled) != 0) {
        send_page(r, 500, "network", NET_TITLE, NOT_SAVED_BODY);
        return;
    }
    StrBuf body = {};
    sb_catf(&body, SAVED_FMT, enabled ? "ENABLED" : "DISABLED");
    send_page(r, 200, "network", NET_TITLE, body.data);
    sb_free(&body);
}

void *reboot_thread(void *arg)
{
    (void)arg;
    // Let the answer reach the browser first.
    usleep(REBOOT_DELAY_US);
    if (run_cmd(REBOOT_CMD_MS, "systemctl", "reboot", (const char *)nullptr) != 0) {
        fprintf(stderr, "brindletd: reboot command failed\n");
        // The unit stays up: a later request may try again.
        g_reboot_pending = 0;
    }
    return nullptr;
}

void net_reboot(BufReader *r, Request *q)
{
    pthread_attr_t attr;
    pthread_t t;
    int started = 0;
    if (!net_gate(r, q, nullptr, 0, 1))
        return;
    // A second press, or a reload of an old form, joins the reboot that
    // is already on its way.
    int idle = 0;
    if (!g_reboot_pending.compare_exchange_strong(idle, 1)) {
        resp(r, 303, HTML, "", 0, nullptr, "/network/rebooting");
        return;
    }
    if (pthread_attr_init(&attr) == 0) {
        started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&t, &attr, reboot_thread, nullptr) == 0;
        pthread_attr_destroy(&attr);
    }
    if (started) {
        resp(r, 303, HTML, "", 0, nullptr, "/network/rebooting");
    } else {
        g_reboot_pending = 0;
        send_page(r, 500, "network", NET_TITLE, REBOOT_FAILED_BODY);
    }
}

void net_rebooting(BufReader *r, Request *q)
{
    (void)q;
    if (!g_reboot_pending) {
        resp(r, 303, HTML, "", 0, nullptr, "/status");
        return;
    }
    StrBuf body = {};
    sb_cat(&body, REBOOTING_BODY);
    sb_cat(&body, REBOOT_WATCH);
    send_page(r, 200, "network", "Rebooting", body.data);
    sb_free(&body);
}

/* ---- dispatcher ---- */

void frontdoor_handler(BufReader *r, Request *q)
{
    const char *m = q->method;
    const char *p = q->path;
    if (strcmp(m, "GET") == 0) {
        if (strcmp(p, "/") == 0)
            resp(r, 200, TEXT_PLAIN, ROOT_TEXT, sizeof ROOT_TEXT - 1, nullptr,
                 nullptr);
        else if (strcmp(p, "/status") == 0)
            status_page(r, q);
        else if (strcmp(p, "/network") == 0)
            net_page(r, q);
        else if (strcmp(p, "/network/rebooting") == 0)
            net_rebooting(r, q);
        else
            proxy(r, q);
    } else if (strcmp(m, "POST") == 0) {
        if (strcmp(p, "/network/login") == 0)
            net_login(r, q);
        else if (strcmp(p, "/network/save") == 0)
            net_save(r, q);
        else if (strcmp(p, "/network/reboot") == 0)
            net_reboot(r, q);
        else if (strcmp(p, "/network/logout") == 0)
            net_logout(r, q);
        else
            proxy(r, q);
    } else {
        resp_unsupported(r, q);
    }
}

void frontdoor_main(void)
{
    http_serve(HTTP_PORT, frontdoor_handler);
}
