// Front door: the unit's own pages on port 80 (the root answer, the
// status page, the network settings and reboot) and the reverse proxy
// that hands every other GET and POST to the application.
#include "frontdoor.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "http.h"
#include "network.h"
#include "pages.h"
#include "plate.h"
#include "relay.h"
#include "response.h"
#include "status.h"
#include "text.h"

static const int HTTP_PORT = 80;
static const char ROOT_TEXT[] = "Tarquell\n";
static const char HOSTS_ENV[] = "BRINDLET_HOSTS";
static const char HOST_SEPARATORS[] = ", \t";
static const char LOCAL_SUFFIX[] = ".local";
static const char MISDIRECTED_TITLE[] = "Misdirected Request";
static const char MISDIRECTED_HEAD[] =
    "<p><b>This unit does not answer to the name this request was sent to.</b></p><p>Its pages "
    "answer to its IP addresses and to the names ";
static const char MISDIRECTED_TAIL[] = ".</p>";

enum { HOST_CAP = 256, HOSTS_CAP = 1024 };

// Further names the unit's pages answer to, as BRINDLET_HOSTS gave them.
static char g_hosts[HOSTS_CAP];

typedef void (*Route)(BufReader *r, Request *q);

/* ---- the names the unit answers to ---- */

// 1 when s is empty or a port number.
static int port_ok(const char *s)
{
    size_t n = strlen(s);
    return n <= 5 && strspn(s, "0123456789") == n;
}

// name, n bytes, equals want (wn bytes, one trailing dot allowed) ignoring case.
static int name_is(const char *name, size_t n, const char *want, size_t wn)
{
    if (wn > 0 && want[wn - 1] == '.')
        wn--;
    return n > 0 && n == wn && strncasecmp(name, want, n) == 0;
}

int front_host_ok(const char *host, const char *unit, const char *listed)
{
    // Scripts may send no Host; a browser always does, so a page served
    // under another name never gets this far without naming it.
    if (!host)
        return 1;
    char h[HOST_CAP];
    size_t hl = strlen(host);
    if (hl == 0 || hl >= sizeof h)
        return 0;
    memcpy(h, host, hl + 1);
    unsigned char addr[16];
    if (h[0] == '[') {
        char *close = strchr(h, ']');
        if (!close || (close[1] && (close[1] != ':' || !port_ok(close + 2))))
            return 0;
        *close = '\0';
        return inet_pton(AF_INET6, h + 1, addr) == 1;
    }
    char *colon = strchr(h, ':');
    if (colon) {
        if (!port_ok(colon + 1))
            return 0;
        *colon = '\0';
    }
    if (inet_pton(AF_INET, h, addr) == 1)
        return 1;
    size_t n = strlen(h);
    if (n > 0 && h[n - 1] == '.')
        n--;
    size_t un = strlen(unit);
    if (name_is(h, n, unit, un))
        return 1;
    size_t ln = sizeof LOCAL_SUFFIX - 1;
    if (n > ln && strncasecmp(h + n - ln, LOCAL_SUFFIX, ln) == 0 && name_is(h, n - ln, unit, un))
        return 1;
    for (const char *p = listed; *p;) {
        p += strspn(p, HOST_SEPARATORS);
        size_t wn = strcspn(p, HOST_SEPARATORS);
        if (name_is(h, n, p, wn))
            return 1;
        p += wn;
    }
    return 0;
}

// A page under another name would be another site's to script: a name
// that an attacker's resolver points at the unit makes that site's page
// same-site with the unit's own forms.
static void misdirected(BufReader *r, Request *q)
{
    (void)q;
    StrBuf body = {};
    sb_cat(&body, MISDIRECTED_HEAD);
    sb_cat_esc(&body, UNIT_NAME);
    sb_cat(&body, " and ");
    sb_cat_esc(&body, UNIT_NAME);
    sb_cat(&body, LOCAL_SUFFIX);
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
    page_send(r, 421, "", MISDIRECTED_TITLE, body.failed ? "" : body.data);
    sb_free(&body);
}

/* ---- routing ---- */

static void root_answer(BufReader *r, Request *q)
{
    (void)q;
    resp(r, 200, TEXT_PLAIN, ROOT_TEXT, sizeof ROOT_TEXT - 1, nullptr, nullptr);
}

// The unit's own routes; every other GET and POST is the application's.
static Route route_of(const Request *q)
{
    const char *m = q->method;
    const char *p = q->path;
    if (strcmp(m, "GET") == 0) {
        if (strcmp(p, "/") == 0)
            return root_answer;
        else if (strcmp(p, "/status") == 0)
            return status_page;
        else if (strcmp(p, "/network") == 0)
            return net_page;
        else if (strcmp(p, "/network/rebooting") == 0)
            return net_rebooting;
        else
            return proxy;
    } else if (strcmp(m, "POST") == 0) {
        if (strcmp(p, "/network/login") == 0)
            return net_login;
        else if (strcmp(p, "/network/save") == 0)
            return net_save;
        else if (strcmp(p, "/network/reboot") == 0)
            return net_reboot;
        else if (strcmp(p, "/network/logout") == 0)
            return net_logout;
        else
            return proxy;
    }
    return resp_unsupported;
}

static void frontdoor_handler(BufReader *r, Request *q)
{
    Route route = route_of(q);
    if (route != proxy && route != resp_unsupported && !front_host_ok(hdr(q, "Host"), UNIT_NAME, g_hosts))
        route = misdirected;
    route(r, q);
}

void frontdoor_main(void)
{
    const char *hosts = getenv(HOSTS_ENV);
    str_cut(g_hosts, sizeof g_hosts, hosts ? hosts : "");
    http_serve(HTTP_PORT, frontdoor_handler);
}
