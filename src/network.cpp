// The network settings pages: login, the DHCP router switch, logout and
// the reboot, each POST guarded by the same-site rule and the login.
#include "network.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "config.h"
#include "guard.h"
#include "pages.h"
#include "request.h"
#include "response.h"
#include "runner.h"
#include "status.h"
#include "text.h"

enum { FORM_CAP = 4096, FORM_FIELDS = 16, COOKIE_CAP = 128, PEER_CAP = 64 };
static const useconds_t REBOOT_DELAY_US = 1500000;
static const int REBOOT_CMD_MS = 15000;

static const char NET_TITLE[] = "Network Configuration";
static const char NET_WRONG_TITLE[] = "Network Configuration \xE2\x80\x94 wrong password";
static const char LOGIN_REQUIRED[] = "login required";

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

static std::atomic<int> g_reboot_pending;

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
        page_send(r, 403, "network", NET_TITLE, CROSS_SITE_BODY);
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
    resp_extra(r, 429, TEXT_HTML, page->data, page->len, nullptr, nullptr, extra);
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
        if (guard_factory_password())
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
    if (guard_password_ok(given)) {
        guard_passed(peer);
        // A login without its cookie would only look like one.
        if (tok_grant(cookie, sizeof cookie))
            resp(r, 303, TEXT_HTML, "", 0, cookie, "/network");
        else
            resp_busy(r);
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
    resp(r, 303, TEXT_HTML, "", 0, tok_clear_cookie(), "/network");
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
        page_send(r, 500, "network", NET_TITLE, NOT_SAVED_BODY);
        return;
    }
    StrBuf body = {};
    sb_catf(&body, SAVED_FMT, enabled ? "ENABLED" : "DISABLED");
    page_send(r, 200, "network", NET_TITLE, body.data);
    sb_free(&body);
}

// Waits 1.5 s, then asks systemd to reboot.
static void *reboot_thread(void *arg)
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
        resp(r, 303, TEXT_HTML, "", 0, nullptr, "/network/rebooting");
        return;
    }
    if (pthread_attr_init(&attr) == 0) {
        started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&t, &attr, reboot_thread, nullptr) == 0;
        pthread_attr_destroy(&attr);
    }
    if (started) {
        resp(r, 303, TEXT_HTML, "", 0, nullptr, "/network/rebooting");
    } else {
        g_reboot_pending = 0;
        page_send(r, 500, "network", NET_TITLE, REBOOT_FAILED_BODY);
    }
}

void net_rebooting(BufReader *r, Request *q)
{
    (void)q;
    if (!g_reboot_pending) {
        resp(r, 303, TEXT_HTML, "", 0, nullptr, "/status");
        return;
    }
    StrBuf body = {};
    sb_cat(&body, REBOOTING_BODY);
    sb_cat(&body, REBOOT_WATCH);
    page_send(r, 200, "network", "Rebooting", body.data);
    sb_free(&body);
}
