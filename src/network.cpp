// The network settings pages: login, the DHCP router switch, logout and
// the reboot and the password, each POST guarded by the same-site rule
// and the login.
#include "network.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "brake.h"
#include "config.h"
#include "dhcpprobe.h"
#include "guard.h"
#include "log.h"
#include "metrics.h"
#include "netpages.h"
#include "pages.h"
#include "plate.h"
#include "exchange.h"
#include "response.h"
#include "routerstate.h"
#include "runner.h"
#include "samesite.h"
#include "sysinfo.h"
#include "text.h"
#include "tokens.h"
#include "util.h"

enum { FORM_CAP = 4096, FORM_FIELDS = 16, COOKIE_CAP = 128, PEER_CAP = 64, BOOT_ID_CAP = 64 };
static const long REBOOT_DELAY_MS = 1500;
static const char REBOOT_DELAY_ENV[] = "BRINDLET_TEST_REBOOT_DELAY_MS";
static const int REBOOT_CMD_MS = 15000;
static const char REBOOT_FILE_ENV[] = "BRINDLET_REBOOT_FILE";

static const char JSON_TYPE[] = "application/json";
static const int PW_MIN_CHARS = 8;

// One router per network: before this unit becomes one, the network is
// asked whether a DHCP server answers there already.
static const int PROBE_MS = 2000;

// A change ends on a page of its own address, so Reload and Back show
// it again instead of sending the change a second time.
static const char PW_CHANGED_QUERY[] = "password=changed";
static const char PW_CHANGED_LOCATION[] = "/network?password=changed";
static const char PW_UNCONFIRMED_QUERY[] = "password=changed-unconfirmed";
static const char PW_UNCONFIRMED_LOCATION[] = "/network?password=changed-unconfirmed";
static const char LOGGED_OUT_QUERY[] = "logged-out";
static const char LOGGED_OUT_LOCATION[] = "/network?logged-out";

// The reboot this process was asked for: none, under way (the command
// still to run or running), failed (the command said no; the unit runs
// on) or accepted (the command said yes; the unit is going down).
enum { REBOOT_NONE, REBOOT_PENDING, REBOOT_FAILED, REBOOT_ACCEPTED };
static std::atomic<int> g_reboot_state;
static std::atomic<int64_t> g_reboot_asked_ms;

static const char *const REBOOT_STATE_NAME[] = {"none", "pending", "failed", "accepted"};

static void choose_page(StrBuf *page, const char *message);

// Reads the form body, then refuses a request that another site's page
// sent and, with a what (the change it would have made), one without a
// live login, and one of a factory-password login unless the route takes
// it (factory not null: set to 1 for such a login). 1 when the route may
// go on; 0 when it has been answered or the connection must close.
static int net_gate(Exchange *x, char *form, size_t cap, const char *what, int *factory)
{
    if (req_read_body(&x->r, &x->q, form, cap) < 0)
        return 0;
    if (!samesite_ok(&x->q)) {
        page_send(x, 403, "network", REFUSED_TITLE, CROSS_SITE_BODY);
        return 0;
    }
    int by_factory = 0;
    if (what && !tok_login(&x->q, &by_factory)) {
        // A login that lapsed while the page stood open: the form to log
        // in again, in place, saying that the press did nothing.
        StrBuf msg = {};
        StrBuf page;
        sb_catf(&msg, LOGIN_REQUIRED_FMT, what);
        shell_login_msg(&page, "network", LOGIN_REQUIRED_TITLE, "/network/login", msg.data);
        sb_free(&msg);
        resp_page(x, 403, &page);
        return 0;
    }
    // A factory-password login is good for choosing the unit's own
    // password and nothing else, here where every change is let in.
    if (what && by_factory && !factory) {
        StrBuf msg = {};
        StrBuf page;
        sb_catf(&msg, CHOOSE_FIRST_FMT, what);
        choose_page(&page, msg.failed ? nullptr : msg.data);
        sb_free(&msg);
        resp_page(x, 403, &page);
        return 0;
    }
    if (factory)
        *factory = by_factory;
    return 1;
}

// The wait goes out as Retry-After too, for clients other than a browser.
static void send_too_many(Exchange *x, int wait_s, int checks_full)
{
    StrBuf body = {};
    StrBuf page;
    sb_catf(&body, checks_full ? CHECKS_FULL_FMT : TOO_MANY_FMT, wait_s, wait_s == 1 ? "second" : "seconds");
    render_shell(&page, "network", TOO_MANY_TITLE, body.data, 0);
    sb_free(&body);
    char extra[48];
    int k = snprintf(extra, sizeof extra, "Retry-After: %d\r\n", wait_s);
    if (page.failed || k < 0 || (size_t)k >= sizeof extra) {
        resp_page(x, 429, &page);
        return;
    }
    resp_extra(x, 429, TEXT_HTML, page.data, page.len, nullptr, nullptr, extra);
    sb_free(&page);
}

// The settings page for a live login of the unit's own password: note
// (HTML, may be null) above the switch, and pw_error (HTML, may be null)
// above the password form it is about.
static void settings_page(StrBuf *page, const char *title, const char *note, const char *pw_error)
{
    StrBuf body = {};
    int saved = config_dhcp_enabled();
    int by_service = guard_password_by_service();
    if (note)
        sb_cat(&body, note);
    if (saved != routerstate_running())
        sb_catf(&body, NET_PENDING_FMT, routerstate_line());
    sb_catf(&body, NET_FORM, saved ? "checked" : "");
    sb_cat(&body, LOGOUT_FORM);
    sb_cat(&body, PASSWORD_HEAD);
    if (pw_error)
        sb_cat(&body, pw_error);
    if (by_service) {
        sb_cat(&body, PASSWORD_BY_SERVICE);
    } else {
        sb_cat(&body, PASSWORD_FORM);
        sb_cat(&body, PASSWORD_SAME_SCRIPT);
    }
    render_shell(page, "network", title, body.data, 0);
    sb_free(&body);
}

// The one thing a factory-password login may do: the reason, the rules,
// the new password twice, under message (HTML inside a paragraph, may be
// null), announced.
static void choose_page(StrBuf *page, const char *message)
{
    StrBuf body = {};
    if (message)
        sb_catf(&body, CHOOSE_MESSAGE_FMT, message);
    sb_cat(&body, CHOOSE_WHY);
    sb_cat(&body, CHOOSE_FORM);
    sb_cat(&body, PASSWORD_SAME_SCRIPT);
    sb_cat(&body, LOGOUT_FORM);
    render_shell(page, "network", CHOOSE_TITLE, body.data, 0);
    sb_free(&body);
}

static void login_again(StrBuf *page, const char *title, const char *why);

int net_page(Exchange *x)
{
    StrBuf page;
    int unsure = strcmp(x->q.query, PW_UNCONFIRMED_QUERY) == 0;
    int changed = unsure || strcmp(x->q.query, PW_CHANGED_QUERY) == 0;
    int factory;
    int live = tok_login(&x->q, &factory);
    if (live && factory)
        choose_page(&page, nullptr);
    else if (live)
        settings_page(&page, changed ? PW_CHANGED_TITLE : NET_TITLE,
                      unsure ? PW_UNCONFIRMED_NOTE : changed ? PW_CHANGED_NOTE : nullptr, nullptr);
    else if (guard_password_unreadable())
        login_again(&page, NET_TITLE, "");
    else if (strcmp(x->q.query, LOGGED_OUT_QUERY) == 0)
        shell_login_note(&page, "network", LOGGED_OUT_TITLE, "/network/login", LOGGED_OUT_MSG);
    else
        shell_login(&page, "network", NET_TITLE, "/network/login");
    resp_page(x, 200, &page);
    return EX_KEEP;
}

// The client's address into peer and a try reserved for it in *ticket;
// 1 when it must still wait before a password is looked at, and has
// been told so.
static int net_braked(Exchange *x, char *peer, size_t cap, int *ticket)
{
    guard_peer(x->r.fd, peer, cap);
    *ticket = 0;
    int wait_s = brake_try(peer, ticket);
    if (wait_s <= 0)
        return 0;
    send_too_many(x, wait_s, *ticket == BRAKE_CHECKS_FULL);
    return 1;
}

// The login form again with why, or with the way out when the stored
// password cannot be read (no password given here can then pass).
static void login_again(StrBuf *page, const char *title, const char *why)
{
    if (!guard_password_unreadable()) {
        shell_login_msg(page, "network", title, "/network/login", why);
        return;
    }
    StrBuf msg = {};
    sb_cat(&msg, PW_UNREADABLE_HEAD);
    sb_cat_esc(&msg, PASSWORD_PATH);
    sb_cat(&msg, PW_UNREADABLE_TAIL);
    shell_login_msg(page, "network", PW_UNREADABLE_TITLE, "/network/login", msg.failed ? why : msg.data);
    sb_free(&msg);
}

int net_login(Exchange *x)
{
    char form[FORM_CAP];
    char cookie[COOKIE_CAP];
    char peer[PEER_CAP];
    KeyValue kv[FORM_FIELDS];
    int ticket;
    if (!net_gate(x, form, sizeof form, nullptr, nullptr))
        return EX_KEEP;
    if (net_braked(x, peer, sizeof peer, &ticket))
        return EX_KEEP;
    int n = parse_kv(form, kv, FORM_FIELDS);
    const char *given = kv_get(kv, n, "password");
    // The token is granted before a change can store another password.
    guard_order_enter(0);
    int ok = guard_password_ok(given);
    brake_settle(peer, ticket, ok);
    // Under the same hold, so the password judged is the one in force.
    int granted = ok == 1 && tok_grant(cookie, sizeof cookie, guard_factory_password());
    guard_order_leave();
    if (ok != 0) {
        // A login without its cookie would only look like one.
        if (granted) {
            resp_send(x, 303, TEXT_HTML, "", 0, cookie, "/network");
        } else {
            metrics_count_refused(REFUSED_DESCRIPTORS);
            resp_busy(x);
        }
    } else {
        StrBuf page;
        login_again(&page, NET_WRONG_TITLE, NET_WRONG_MSG);
        resp_page(x, 200, &page);
    }
    return EX_KEEP;
}

int net_logout(Exchange *x)
{
    if (!net_gate(x, nullptr, 0, nullptr, nullptr))
        return EX_KEEP;
    tok_forget(&x->q);
    resp_send(x, 303, TEXT_HTML, "", 0, tok_clear_cookie(), LOGGED_OUT_LOCATION);
    return EX_KEEP;
}

// 1 when a DHCP server answered on the unit's interface and the page
// naming it has gone out; a question that could not be asked leaves its
// reason in note (empty otherwise).
static int router_elsewhere(Exchange *x, char *note, size_t cap)
{
    char server[64];
    note[0] = '\0';
    int found = dhcpprobe_ask(IFACE, PROBE_MS, server, sizeof server);
    if (found == 0)
        return 0;
    if (found < 0) {
        snprintf(note, cap, "%s: %s", IFACE, strerror(errno));
        return 0;
    }
    StrBuf body = {};
    StrBuf esc = {};
    sb_cat_esc(&esc, server);
    sb_catf(&body, SECOND_ROUTER_FMT, esc.failed ? "?" : esc.data);
    sb_free(&esc);
    log_line("DHCP router not enabled: a DHCP server answers on %s at %s", IFACE, server);
    page_send(x, 409, "network", SECOND_ROUTER_TITLE, body.data);
    sb_free(&body);
    return 1;
}

int net_save(Exchange *x)
{
    char form[FORM_CAP];
    KeyValue kv[FORM_FIELDS];
    if (!net_gate(x, form, sizeof form, NOT_SAVED_WHAT, nullptr))
        return EX_KEEP;
    int n = parse_kv(form, kv, FORM_FIELDS);
    int enabled = kv_get(kv, n, "dhcp_server") != nullptr;
    const char *confirm = kv_get(kv, n, "confirm");
    char not_asked[160] = "";
    // Turning the router on (not keeping it on) asks the network first.
    if (enabled && !config_dhcp_enabled() && !routerstate_running() &&
        !(confirm && strcmp(confirm, "second-router") == 0) && router_elsewhere(x, not_asked, sizeof not_asked))
        return EX_KEEP;
    int saved = config_save_dhcp(enabled);
    if (saved < 0) {
        page_send(x, 500, "network", NOT_SAVED_TITLE, NOT_SAVED_BODY);
        return EX_KEEP;
    }
    StrBuf body = {};
    if (saved == CONFIG_UNCONFIRMED)
        sb_cat(&body, UNCONFIRMED_NOTE);
    if (not_asked[0]) {
        StrBuf esc = {};
        sb_cat_esc(&esc, not_asked);
        sb_catf(&body, NOT_ASKED_FMT, esc.failed ? "?" : esc.data);
        sb_free(&esc);
    }
    sb_catf(&body, SAVED_FMT, enabled ? "ENABLED" : "DISABLED");
    page_send(x, 200, "network", SAVED_TITLE, body.data);
    sb_free(&body);
    return EX_KEEP;
}

// Characters, not bytes: a UTF-8 continuation byte adds none.
static size_t utf8_chars(const char *s)
{
    size_t n = 0;
    for (; *s; s++)
        if (((unsigned char)*s & 0xC0) != 0x80)
            n++;
    return n;
}

// The settings page again (the choose page for a factory-password
// login), the reason above the password form.
static void pw_refuse(Exchange *x, int status, const char *title, const char *why, int factory)
{
    StrBuf msg = {};
    StrBuf page;
    sb_catf(&msg, factory ? PW_NOT_CHANGED_WORDS : PW_NOT_CHANGED_FMT, why);
    if (factory)
        choose_page(&page, msg.failed ? nullptr : msg.data);
    else
        settings_page(&page, title, nullptr, msg.failed ? nullptr : msg.data);
    sb_free(&msg);
    resp_page(x, status, &page);
}

// Why a new password typed twice cannot be the unit's, or null. The
// factory value is named before its length, so the reason is the real one.
static const char *new_password_why(const char *fresh, const char *again)
{
    if (!fresh || !again || strcmp(fresh, again) != 0)
        return PW_DIFFER;
    if (guard_factory_value(fresh))
        return PW_FACTORY_SAME;
    if (utf8_chars(fresh) < (size_t)PW_MIN_CHARS)
        return PW_SHORT;
    return nullptr;
}

// Under a change's hold: the new password's rules, then its record
// stored. Once it is in place, whoever knew the old password is logged
// out and this browser gets a fresh login (*granted 1), so the change
// does not throw its own user out; *to is the page to land on (saying
// so when the record is in force but not confirmed on storage). Null,
// or why nothing was stored.
static const char *pw_store(const char *fresh, const char *again, char *cookie, size_t cap, int *granted,
                            const char **to)
{
    *granted = 0;
    *to = PW_CHANGED_LOCATION;
    const char *why = new_password_why(fresh, again);
    int stored = why ? -1 : guard_password_set(fresh);
    if (!why && stored < 0)
        why = PW_NOT_WRITTEN;
    if (stored == CONFIG_UNCONFIRMED)
        *to = PW_UNCONFIRMED_LOCATION;
    if (!why) {
        tok_forget_all();
        *granted = tok_grant(cookie, cap, 0);
    }
    return why;
}

// The change with a factory-password login: the login proved the
// factory password, so no current one is asked; the change is judged
// alone, like any other, against the factory password still being in force.
static void net_choose(Exchange *x, const char *fresh, const char *again)
{
    char cookie[COOKIE_CAP];
    int granted = 0;
    const char *to = PW_CHANGED_LOCATION;
    guard_order_enter(1);
    const char *why = guard_factory_password() ? pw_store(fresh, again, cookie, sizeof cookie, &granted, &to)
                                               : PW_CHOSEN_MEANWHILE;
    guard_order_leave();
    if (why == PW_CHOSEN_MEANWHILE) {
        StrBuf page;
        shell_login_msg(&page, "network", PW_NOT_CHANGED_TITLE, "/network/login", why);
        resp_page(x, 403, &page);
    } else if (why) {
        pw_refuse(x, why == PW_NOT_WRITTEN ? 500 : 400, PW_NOT_CHANGED_TITLE, why, 1);
    } else {
        resp_send(x, 303, TEXT_HTML, "", 0, granted ? cookie : nullptr, to);
    }
}

int net_password(Exchange *x)
{
    char form[FORM_CAP];
    char cookie[COOKIE_CAP];
    char peer[PEER_CAP];
    KeyValue kv[FORM_FIELDS];
    int factory;
    if (!net_gate(x, form, sizeof form, PW_NOT_CHANGED_WHAT, &factory))
        return EX_KEEP;
    if (factory) {
        int nf = parse_kv(form, kv, FORM_FIELDS);
        net_choose(x, kv_get(kv, nf, "new"), kv_get(kv, nf, "again"));
        return EX_KEEP;
    }
    if (guard_password_by_service()) {
        pw_refuse(x, 403, PW_NOT_CHANGED_TITLE, PW_BY_SERVICE, 0);
        return EX_KEEP;
    }
    // The current password is a password like the login's: the same wrong-password delay.
    int ticket;
    if (net_braked(x, peer, sizeof peer, &ticket))
        return EX_KEEP;
    int n = parse_kv(form, kv, FORM_FIELDS);
    const char *fresh = kv_get(kv, n, "new");
    const char *again = kv_get(kv, n, "again");
    // Alone from the check to the new record and every other login
    // ended: no login checked against the old password outlives the
    // change, and a second change is judged against the new password.
    guard_order_enter(1);
    int ok = guard_password_ok(kv_get(kv, n, "current"));
    brake_settle(peer, ticket, ok);
    const char *why;
    int granted = 0;
    const char *to = PW_CHANGED_LOCATION;
    if (ok < 0)
        why = PW_BUSY;
    else if (!ok)
        why = PW_WRONG_CURRENT;
    else
        why = pw_store(fresh, again, cookie, sizeof cookie, &granted, &to);
    guard_order_leave();
    if (why == PW_BUSY) {
        resp_busy(x);
    } else if (why == PW_WRONG_CURRENT) {
        pw_refuse(x, 200, NET_WRONG_TITLE, why, 0);
    } else if (why) {
        pw_refuse(x, why == PW_NOT_WRITTEN ? 500 : 400, PW_NOT_CHANGED_TITLE, why, 0);
    } else {
        // A page of its own to land on: Reload and Back cannot send the
        // change again.
        resp_send(x, 303, TEXT_HTML, "", 0, granted ? cookie : nullptr, to);
    }
    return EX_KEEP;
}

// 0 once the reboot was asked. A daemon without the privilege to reboot
// leaves the request file its unit names, which a root-owned one-shot
// service watches and answers with the reboot; else systemd is asked.
static int reboot_ask(void)
{
    const char *file = getenv(REBOOT_FILE_ENV);
    if (!file || !*file)
        return run_cmd(REBOOT_CMD_MS, "systemctl", "reboot", (const char *)nullptr) == 0 ? 0 : -1;
    int fd = open(file, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

// Waits 1.5 s (a test may set less, never a unit), then asks for the reboot.
static void *reboot_thread(void *arg)
{
    (void)arg;
    // Let the answer reach the browser first.
    usleep((useconds_t)env_int(REBOOT_DELAY_ENV, REBOOT_DELAY_MS, 0, REBOOT_DELAY_MS, "a number of milliseconds") *
           1000);
    if (reboot_ask() != 0) {
        log_line("reboot command failed");
        // The unit stays up: the rebooting page says so, and a later
        // press may try again.
        g_reboot_state = REBOOT_FAILED;
    } else {
        g_reboot_state = REBOOT_ACCEPTED;
    }
    return nullptr;
}

int net_reboot(Exchange *x)
{
    pthread_attr_t attr;
    pthread_t t;
    int started = 0;
    if (!net_gate(x, nullptr, 0, NOT_REBOOTED_WHAT, nullptr))
        return EX_KEEP;
    // A second press, or a reload of an old form, joins the reboot that
    // is already on its way; a press after a failed one tries again.
    int was = g_reboot_state.load();
    do {
        if (was == REBOOT_PENDING || was == REBOOT_ACCEPTED) {
            resp_send(x, 303, TEXT_HTML, "", 0, nullptr, "/network/rebooting");
            return EX_KEEP;
        }
    } while (!g_reboot_state.compare_exchange_weak(was, REBOOT_PENDING));
    g_reboot_asked_ms = mono_ms();
    if (pthread_attr_init(&attr) == 0) {
        started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&t, &attr, reboot_thread, nullptr) == 0;
        pthread_attr_destroy(&attr);
    }
    if (started) {
        resp_send(x, 303, TEXT_HTML, "", 0, nullptr, "/network/rebooting");
    } else {
        g_reboot_state = REBOOT_NONE;
        page_send(x, 500, "network", REBOOT_FAILED_TITLE, REBOOT_FAILED_BODY);
    }
    return EX_KEEP;
}

int net_rebooting(Exchange *x)
{
    int state = g_reboot_state;
    if (state == REBOOT_NONE) {
        resp_send(x, 303, TEXT_HTML, "", 0, nullptr, "/status");
        return EX_KEEP;
    }
    if (state == REBOOT_FAILED) {
        page_send(x, 200, "network", REBOOT_FAILED_TITLE, REBOOT_CMD_FAILED_BODY);
        return EX_KEEP;
    }
    char boot[BOOT_ID_CAP];
    boot_id(boot, sizeof boot);
    int accepted = state == REBOOT_ACCEPTED;
    StrBuf body = {};
    sb_cat(&body, accepted ? REBOOTING_BODY : RESTARTING_BODY);
    sb_catf(&body, REBOOT_WATCH_FMT, boot, (long long)(mono_ms() - g_reboot_asked_ms), REBOOTING_TITLE,
            REBOOTING_TITLE, REBOOTING_TEXT);
    page_send(x, 200, "network", accepted ? REBOOTING_TITLE : RESTARTING_TITLE, body.data);
    sb_free(&body);
    return EX_KEEP;
}

int net_reboot_state(Exchange *x)
{
    char boot[BOOT_ID_CAP];
    char text[BOOT_ID_CAP + 64];
    boot_id(boot, sizeof boot);
    int n = snprintf(text, sizeof text, "{\"boot\":\"%s\",\"reboot\":\"%s\"}", boot,
                     REBOOT_STATE_NAME[g_reboot_state.load()]);
    if (n < 0 || (size_t)n >= sizeof text) {
        resp_abort(x);
        return EX_KEEP;
    }
    resp_send(x, 200, JSON_TYPE, text, (size_t)n, nullptr, nullptr);
    return EX_KEEP;
}
