// Front door: the unit's own pages on its port (the root answer, the
// status page, the network settings and reboot) and the reverse proxy
// that hands every other GET, HEAD and POST, and the methods the unit's
// application asks for, to the application.
#include "frontdoor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "http.h"
#include "network.h"
#include "relay.h"
#include "response.h"
#include "status.h"
#include "text.h"

static const char ROOT_TEXT[] = "Tarquell\n";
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
    Out o = {ignored, ignored + sizeof ignored, 0};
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
        fprintf(stderr,
                "brindletd: %s: %s%s ignored (CONNECT and TRACE are never forwarded, a method is a token "
                "of at most %d characters, at most %d methods)\n",
                APP_METHODS_ENV, ignored, out_ok(&o) ? "" : "...", METHOD_CAP - 1, APP_METHODS_MAX);
    }
}

static void frontdoor_handler(BufReader *r, Request *q)
{
    const char *m = q->method;
    const char *p = q->path;
    // HEAD is answered as GET would be; the answer goes without its body.
    if (strcmp(m, "GET") == 0 || strcmp(m, "HEAD") == 0) {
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
    } else if (app_method(m)) {
        proxy(r, q);
    } else {
        resp_unsupported(r, q);
    }
}

void frontdoor_main(void)
{
    app_methods_init();
    relay_init();
    http_serve(http_port(), frontdoor_handler);
}
