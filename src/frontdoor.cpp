// Front door: the unit's own pages on its port (the root answer, the
// status page, the network settings and reboot) and the reverse proxy
// that hands every other GET, HEAD and POST, and the methods the unit's
// application asks for, to the application.
#include "frontdoor.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "exchange.h"
#include "guard.h"
#include "host.h"
#include "http.h"
#include "log.h"
#include "metrics.h"
#include "monitor.h"
#include "network.h"
#include "pages.h"
#include "plate.h"
#include "relay.h"
#include "response.h"
#include "route.h"
#include "status.h"
#include "text.h"
#include "uplog.h"

static const char ROOT_TEXT[] = "Tarquell\n";
static const char HOSTS_ENV[] = "BRINDLET_HOSTS";
static const char MISDIRECTED_TITLE[] = "Misdirected Request";
static const char MISDIRECTED_HEAD[] =
    "<p><b>This unit does not answer to the name this request was sent to.</b></p><p>Its pages "
    "answer to its IP addresses and to the names ";
static const char MISDIRECTED_TAIL[] = ".</p>";

static const char APP_METHODS_ENV[] = "BRINDLET_APP_METHODS";
static const char METHOD_SEPARATORS[] = " \t,";
// CONNECT would turn the front door into a tunnel to anywhere, TRACE
// would echo the client's cookies back to a script: never forwarded.
static const char *const NEVER_FORWARDED[] = {"CONNECT", "TRACE", nullptr};

enum {
    APP_METHODS_MAX = 16,
    METHOD_CAP = 16,                               // as a request's method field
    IGNORED_CAP = 256,
};

// Further methods that go to the application, set once at start.
static char g_app_methods[APP_METHODS_MAX][METHOD_CAP];
static int g_app_nmethods;

static int app_method(const char *m)
{
    for (int i = 0; i < g_app_nmethods; i++)
        if (strcmp(m, g_app_methods[i]) == 0)
            return 1;
    return 0;
}

static int method_token(const char *t, size_t n)
{
    if (n == 0 || n >= METHOD_CAP)
        return 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)t[i];
        int alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !(c && strchr("!#$%&'*+-.^_`|~", c)))
            return 0;
    }
    return 1;
}

static int never_forwarded(const char *t, size_t n)
{
    for (int i = 0; NEVER_FORWARDED[i]; i++)
        if (strlen(NEVER_FORWARDED[i]) == n && strncasecmp(t, NEVER_FORWARDED[i], n) == 0)
            return 1;
    return 0;
}

// The list in BRINDLET_APP_METHODS, methods apart by blanks or commas.
// What cannot be forwarded is named in one log line and left out.
static void app_methods_init(void)
{
    const char *v = getenv(APP_METHODS_ENV);
    char ignored[IGNORED_CAP];
    FixedBuf o = {ignored, ignored + sizeof ignored, 0};
    for (const char *p = v ? v : ""; *p;) {
        p += strspn(p, METHOD_SEPARATORS);
        size_t n = strcspn(p, METHOD_SEPARATORS);
        if (n == 0)
            break;
        char m[METHOD_CAP];
        if (!method_token(p, n) || never_forwarded(p, n) || g_app_nmethods == APP_METHODS_MAX) {
            out_cat(&o, o.p == ignored ? "" : " ");
            out_catn(&o, p, n);
        } else {
            memcpy(m, p, n);
            m[n] = '\0';
            if (strcmp(m, "GET") != 0 && strcmp(m, "POST") != 0 && strcmp(m, "HEAD") != 0 && !app_method(m))
                memcpy(g_app_methods[g_app_nmethods++], m, n + 1);
        }
        p += n;
    }
    if (o.p != ignored) {
        *(o.p < o.end ? o.p : o.end - 1) = '\0';
        log_line(
                "%s: %s%s ignored (CONNECT and TRACE are never forwarded, a method is a token "
                "of at most %d characters, at most %d methods)",
                APP_METHODS_ENV, ignored, out_ok(&o) ? "" : "...", METHOD_CAP - 1, APP_METHODS_MAX);
    }
}

enum { HOSTS_CAP = 1024 };

// Further names the unit's pages answer to, as BRINDLET_HOSTS gave them.
static char g_hosts[HOSTS_CAP];

// A page under another name would be another site's to script: a name
// that an attacker's resolver points at the unit makes that site's page
// same-site with the unit's own forms.
static int misdirected(Exchange *x)
{
    StrBuf body = {};
    sb_cat(&body, MISDIRECTED_HEAD);
    sb_cat_esc(&body, UNIT_NAME);
    sb_cat(&body, " and ");
    sb_cat_esc(&body, UNIT_NAME);
    sb_cat(&body, HOST_LOCAL_SUFFIX);
    for (const char *p = g_hosts; *p;) {
        p += strspn(p, HOST_SEPARATORS);
        size_t wn = strcspn(p, HOST_SEPARATORS);
        if (wn > 0) {
            StrBuf one = {};
            sb_catn(&one, p, wn);
            sb_cat(&body, ", ");
            sb_cat_esc(&body, one.data);
            sb_free(&one);
        }
        p += wn;
    }
    sb_cat(&body, MISDIRECTED_TAIL);
    page_send(x, 421, "", MISDIRECTED_TITLE, body.failed ? "" : body.data);
    sb_free(&body);
    return EX_KEEP;
}

/* ---- routing ---- */

// The status page, or its facts as JSON for a client that asks for them.
static int status_answer(Exchange *x)
{
    if (!req_wants_json(&x->q))
        return status_page(x);
    status_json(x);
    return EX_KEEP;
}

static int root_answer(Exchange *x)
{
    resp_send(x, 200, TEXT_PLAIN, ROOT_TEXT, sizeof ROOT_TEXT - 1, nullptr, nullptr);
    return EX_KEEP;
}

// The unit's own routes; every other GET, HEAD and POST, and the methods
// listed for the application, are the application's. A method no row
// allows is answered 501.
static const RouteRow FRONT_ROUTES[] = {
    {ROUTE_M_READ, "/", root_answer, ROUTE_OWN},
    {ROUTE_M_READ, "/status", status_answer, ROUTE_OWN},
    {ROUTE_M_READ, "/metrics", monitor_front, ROUTE_OWN},
    {ROUTE_M_READ, "/network", net_page, ROUTE_SETTINGS},
    {ROUTE_M_READ, "/network/rebooting", net_rebooting, ROUTE_SETTINGS},
    {ROUTE_M_READ, "/network/reboot-state", net_reboot_state, ROUTE_SETTINGS},
    {ROUTE_M_POST, "/network/login", net_login, ROUTE_SETTINGS},
    {ROUTE_M_POST, "/network/save", net_save, ROUTE_SETTINGS},
    {ROUTE_M_POST, "/network/reboot", net_reboot, ROUTE_SETTINGS},
    {ROUTE_M_POST, "/network/logout", net_logout, ROUTE_SETTINGS},
    {ROUTE_M_POST, "/network/password", net_password, ROUTE_SETTINGS},
    {ROUTE_M_READ | ROUTE_M_POST | ROUTE_M_LISTED, nullptr, relay_request, ROUTE_PROXY},
    {0, nullptr, nullptr, 0},
};

const RouteRow *frontdoor_route(const char *method, const char *path)
{
    unsigned bit = route_method_bit(method);
    if (bit == 0 && app_method(method))
        bit = ROUTE_M_LISTED;
    return route_find(FRONT_ROUTES, bit, path);
}

static int frontdoor_handler(Exchange *x)
{
    const RouteRow *row = frontdoor_route(x->q.method, x->q.path);
    if (!row) {
        if (!never_forwarded(x->q.method, strlen(x->q.method)))
            uplog_method(x->q.method);
        int fate = resp_unsupported(x);
        // A refused method is the door's own answer, counted as its pages are.
        metrics_count_request(ROUTE_OWN, x->status);
        return fate;
    }
    RouteHandler handler = row->handler;
    // The application answers to any name; the unit's own pages only to theirs.
    if (row->label != ROUTE_PROXY && !host_ok(req_header(&x->q, "Host"), UNIT_NAME, g_hosts)) {
        handler = misdirected;
        metrics_count_refused(REFUSED_HOST);
    }
    int fate = handler(x);
    metrics_count_request(row->label, x->status);
    return fate;
}

void frontdoor_main(void)
{
    const char *hosts = getenv(HOSTS_ENV);
    str_cut(g_hosts, sizeof g_hosts, hosts ? hosts : "");
    app_methods_init();
    relay_init();
    guard_start();
    // The proxy's share of the connections and the application connection
    // each client connection keeps are the front door's, not the server's.
    static const HttpConnHooks hooks = {relay_limit, relay_idle_due, relay_idle_close};
    http_hooks(&hooks);
    http_serve(http_port(), frontdoor_handler);
}
