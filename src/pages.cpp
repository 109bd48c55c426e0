/*
 * Builds complete HTML pages into a StrBuf and can send a shell page as the answer to an Exchange.
 * The frame functions share one order: page_top starts the buffer and leaves the head open, any
 * refresh markup follows, a style constant closes the head and opens the body, then come the skip
 * link, the main element and the closing tags. Titles are escaped on the way, while bodies,
 * messages and form actions go out as given, so they must already be valid HTML. The login and
 * gateway pages are bodies put through render_shell.
 */
#include "pages.h"

#include <cstdio>
#include <cstring>

#include "exchange.h"
#include "plate.h"
#include "response.h"

// The pages said when the application cannot answer.
static const char APP_DOWN_TITLE[] = "Application Not Running";
// This body is shown through render_shell, whose style stretches links in main to 44 px blocks;
// the inline class exempts a link inside a sentence. Single-quoted attributes need no escapes in
// the C string.
static const char APP_DOWN_BODY[] =
    "<p><b>The application is not running on this unit.</b></p><p>The platform layer (this "
    "page, <a class='inline' href='/status'>/status</a>, "
    "<a class='inline' href='/network'>/network</a>) remains available. "
    "To restore or replace the application, "
    "follow the unit service procedure (SSH or serial console), or power-cycle the unit to "
    "restart all software.</p>";
static const char BAD_GATEWAY_TITLE[] = "Bad Gateway";
static const char BAD_GATEWAY_BODY[] =
    "<p><b>The application answered, but not in a form that can be passed on.</b></p><p>The "
    "platform layer (this page, <a class='inline' href='/status'>/status</a>, "
    "<a class='inline' href='/network'>/network</a>) remains available. Try again; if this keeps "
    "happening, the application needs attention: follow the unit service procedure (SSH or "
    "serial console), or power-cycle the unit to restart all software.</p>";
static const char TIMEOUT_TITLE[] = "Gateway Timeout";
static const char TIMEOUT_BODY[] =
    "<p><b>The application did not answer in time.</b></p><p>The platform layer (this page, "
    "<a class='inline' href='/status'>/status</a>, "
    "<a class='inline' href='/network'>/network</a>) remains available. The "
    "application may be busy: try again in a moment. If it keeps happening, check "
    "<a class='inline' href='/status'>/status</a>, then follow the unit service procedure "
    "(SSH or serial console), or power-cycle the unit to restart all software.</p>";

// The viewport line keeps phones from laying the page out for a desktop
// width and shrinking it to unreadable text and untouchable controls.
static const char PAGE_HEAD[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";

// Closes the head and opens the body, so head markup must be appended before it. It goes out
// through sb_cat, not sb_catf, which is why the percent sign in max-width:100% stands single.
static const char PAGE_STYLE[] =
    "\n<style>"
    "body{font-family:sans-serif;margin:2em;background:#f4f4f4;color:#222}"
    "table{border-collapse:collapse;background:#fff}"
    "td,th{border:1px solid #bbb;padding:4px 10px;text-align:left}"
    "th{background:#e0e0e0}"
    "pre{background:#fff;padding:8px;border:1px solid #bbb;display:inline-block}"
    "input[type=password]{font-size:1.2em}"
    "button,input[type=submit]{font-size:1em;padding:4px 14px;margin:4px}"
    "button,input[type=submit]{min-height:44px}"
    "pre{max-width:100%;overflow-x:auto;box-sizing:border-box}"
    ":focus-visible{outline:3px solid #1f66c1;outline-offset:2px}"
    ".skip{position:absolute;left:-999px}"
    ".skip:focus{left:1em;top:1em;background:#fff;padding:.5em}"
    "</style></head><body>\n";

// Takes the place of PAGE_STYLE in the shell and likewise ends the head. The body is a flex row of
// nav and main; min-width:0 lets main shrink below the width of its content, so a wide pre scrolls
// inside itself and does not stretch the page. A nav link reaches 44 px from its 28 px line and
// .5em of padding above and below, 8 px each at a 16 px font.
static const char SHELL_STYLE[] =
    "\n<style>\n"
    "body{font-family:sans-serif;margin:0;background:#f4f4f4;color:#222;display:flex;min-height:100vh}\n"
    "nav{width:220px;background:#26303a;padding:1.2em 0;flex-shrink:0}\n"
    "nav h1{font-size:1.05em;margin:0 1em .9em;color:#fff;font-weight:600}\n"
    "nav a{display:block;padding:.5em 1.6em;color:#cdd6e0;text-decoration:none}\n"
    "nav a:hover{background:#33404d;color:#fff}\n"
    "nav a.active{background:#1f66c1;color:#fff}\n"
    "main{flex-grow:1;padding:1.5em 2em;min-width:0}\n"
    "table{border-collapse:collapse;background:#fff}\n"
    "td,th{border:1px solid #bbb;padding:4px 10px;text-align:left}\n"
    "th{background:#e0e0e0}\n"
    "pre{background:#fff;padding:8px;border:1px solid #bbb;display:inline-block}\n"
    "input[type=password]{font-size:1.2em}\n"
    "button,input[type=submit]{font-size:1em;padding:4px 14px;margin:4px}\n"
    // Touch targets of at least 44 px, and the reboot form well apart
    // from the save button above it.
    "nav a{line-height:28px}\n"
    "button,input[type=submit],input[type=password]{min-height:44px;box-sizing:border-box}\n"
    "label{display:inline-flex;align-items:center;gap:.5em;min-height:44px}\n"
    "input[type=checkbox]{width:24px;height:24px;margin:0}\n"
    "form+form{margin-top:2em}\n"
    "main a{display:inline-block;min-height:44px;line-height:44px}\n"
    // A link inside a sentence keeps the line's height.
    "main a.inline{display:inline;min-height:0;line-height:inherit}\n"
    "pre{max-width:100%;overflow-x:auto;box-sizing:border-box}\n"
    "td{overflow-wrap:anywhere}\n"
    ":focus-visible{outline:3px solid #1f66c1;outline-offset:2px}\n"
    "nav a:focus-visible{outline:3px solid #ffbf47;outline-offset:-3px}\n"
    // The skip link shows only while it has the focus.
    ".skip{position:absolute;left:-999px}\n"
    ".skip:focus{left:1em;top:1em;background:#fff;padding:.5em;z-index:1}\n"
    // Messages stand out from the text around them.
    ".warn{border-left:4px solid #a60;background:#fff;padding:.5em 1em}\n"
    ".error{border-left:4px solid #a00;background:#fff;padding:.5em 1em}\n"
    ".done{border-left:4px solid #2a7;background:#fff;padding:.5em 1em}\n"
    // The interface box scrolls inside itself where it cannot wrap.
    "pre.box{display:block;overflow-x:auto}\n"
    // Narrow screens: the navigation becomes a bar above the content.
    "@media (max-width:600px){body{display:block}nav{width:auto;padding:.5em 0}"
    "nav h1{margin:0 1em .3em}nav a{display:inline-block;padding:.5em 1em}main{padding:1em}"
    "pre.box{white-space:pre-wrap;overflow-wrap:anywhere}}\n"
    "</style></head><body>\n";

static const char ACTIVE[] = " class=\"active\"";

// A format with two arguments in this order: the action address, then a complete attribute with
// its own leading space, or an empty string when there is no message to point at.
static const char LOGIN_FORM[] =
    "\n<form method=\"post\" action=\"%s\">\n"
    "<p><label for=\"password\">Password:</label> <input type=\"password\" id=\"password\" "
    "name=\"password\" autocomplete=\"current-password\"%s autofocus>\n"
    "<input type=\"submit\" value=\"Login\"></p></form>";

// The field points at the message above it, so a screen reader reads
// the message when the focus lands in the field.
static const char LOGIN_MSG_ID[] = "login-msg";

static const char SKIP_LINK_FMT[] = "<a class=\"skip\" href=\"#%s\">Skip to content</a>\n";
// One id serves three uses: the skip link's target, the main element, and the region the script
// looks up in both the current and the fetched page. They must agree, or the refresh finds nothing
// and leaves the page as it is.
static const char REGION_ID[] = "main";
static const char LIVE_ID[] = "live";

// Without script the whole page reloads; a meta refresh inside noscript
// is not even parsed by a browser that runs script.
static const char REFRESH_NOSCRIPT_FMT[] =
    "<noscript><meta http-equiv=\"refresh\" content=\"%d\"></noscript>";

// With script only the region is fetched and swapped, so the reader keeps
// the focus and the place on the page; while a control has the focus the
// round is skipped, so nothing moves under a finger or a key press.
static const char REFRESH_SCRIPT_FMT[] =
    "\n<script>\n"
    "(function () {\n"
    "  var id = '%s', wait = %d * 1000;\n"
    "  function busy() {\n"
    "    var a = document.activeElement;\n"
    "    return !!a && /^(A|INPUT|BUTTON|SELECT|TEXTAREA|SUMMARY)$/.test(a.tagName);\n"
    "  }\n"
    "  function swap(html) {\n"
    "    var region = document.getElementById(id);\n"
    "    var next = new DOMParser().parseFromString(html, 'text/html').getElementById(id);\n"
    "    if (!region || !next) return;\n"
    "    var f = document.activeElement, fid = f && f !== region && region.contains(f) ? f.id : '';\n"
    "    var kept = [], x = window.scrollX, y = window.scrollY;\n"
    "    region.querySelectorAll('[id]').forEach(function (e) {\n"
    "      kept.push([e.id, e.scrollLeft, e.scrollTop]);\n"
    "    });\n"
    "    region.innerHTML = next.innerHTML;\n"
    "    kept.forEach(function (k) {\n"
    "      var e = document.getElementById(k[0]);\n"
    "      if (e) { e.scrollLeft = k[1]; e.scrollTop = k[2]; }\n"
    "    });\n"
    "    if (fid && document.getElementById(fid)) document.getElementById(fid).focus({preventScroll: true});\n"
    "    window.scrollTo(x, y);\n"
    "  }\n"
    "  function tick() {\n"
    "    if (busy() || document.hidden) { setTimeout(tick, wait); return; }\n"
    "    fetch(location.href, {cache: 'no-store'}).then(function (r) {\n"
    "      return r.ok ? r.text() : '';\n"
    "    }).then(function (t) { if (t) swap(t); }, function () {})\n"
    "      .then(function () { setTimeout(tick, wait); });\n"
    "  }\n"
    "  setTimeout(tick, wait);\n"
    "})();\n"
    "</script>";

// Initialises the buffer, so nothing may be appended to it before a frame function runs. A
// non-zero refresh adds a plain meta refresh, which reloads with or without script; frames that
// update in place pass 0 and add the noscript form themselves.
static void page_top(StrBuf *page, const char *title, int refresh)
{
    sb_init(page);
    sb_cat(page, PAGE_HEAD);
    sb_cat_esc(page, title);
    sb_cat(page, "</title>");
    if (refresh != 0)
        sb_catf(page, "<meta http-equiv=\"refresh\" content=\"%d\">", refresh);
}

// A plain page is a site of its own (the router's): its title is the
// page's one h1, inside the main landmark a skip link leads to.
void render(StrBuf *page, const char *title, const char *body, int refresh)
{
    page_top(page, title, refresh);
    sb_cat(page, PAGE_STYLE);
    page_skip_link(page, REGION_ID);
    sb_catf(page, "<main id=\"%s\" tabindex=\"-1\"><h1>", REGION_ID);
    sb_cat_esc(page, title);
    sb_cat(page, "</h1>");
    sb_cat(page, body);
    sb_cat(page, "</main></body></html>");
}

// Passes 0 to page_top because a plain meta refresh would reload the whole page and defeat the
// update in place. With refresh 0 the page gets neither the noscript reload nor the script; with 5
// it gets both, and the browser acts on one of them.
void render_region(StrBuf *page, const char *title, const char *body, int refresh)
{
    page_top(page, title, 0);
    if (refresh != 0)
        page_refresh_head(page, refresh);
    sb_cat(page, PAGE_STYLE);
    page_skip_link(page, REGION_ID);
    sb_catf(page, "<main id=\"%s\" tabindex=\"-1\"><h2>", REGION_ID);
    sb_cat_esc(page, title);
    sb_cat(page, "</h2>");
    sb_cat(page, body);
    sb_cat(page, "</main>");
    // The script stands after the main element, not in it, as swap replaces all that is inside
    // main.
    if (refresh > 0)
        page_refresh_script(page, REGION_ID, refresh);
    sb_cat(page, "\n</body></html>");
}

void page_refresh_head(StrBuf *page, int seconds)
{
    sb_catf(page, REFRESH_NOSCRIPT_FMT, seconds);
}

// Waits the given seconds, so 5 gives 5000 ms, then fetches the page's own address and replaces
// the region's inner HTML with that of the same id in the reply. The next wait starts only when
// the fetch has ended, so rounds never overlap; a failed one leaves the old content and is tried
// again. Scroll positions are restored by id, as is focus that moved into the region during the
// fetch. Listeners attached to elements in the region are lost with them. region_id lands in a
// single-quoted script string and must hold no quote.
void page_refresh_script(StrBuf *page, const char *region_id, int seconds)
{
    sb_catf(page, REFRESH_SCRIPT_FMT, region_id, seconds);
}

// The target needs tabindex -1, as the main elements here have, so that following the link can
// move the focus there too.
void page_skip_link(StrBuf *page, const char *target_id)
{
    sb_catf(page, SKIP_LINK_FMT, target_id);
}

// nav_key is compared by strcmp and must not be null. Only "status" and "network" mark a link;
// other text, the empty string included, leaves the navigation without an active entry.
void render_shell(StrBuf *page, const char *nav_key, const char *title, const char *body,
                  int refresh)
{
    page_top(page, title, 0);
    if (refresh != 0)
        page_refresh_head(page, refresh);
    sb_cat(page, SHELL_STYLE);
    page_skip_link(page, REGION_ID);
    sb_cat(page, "<nav><h1>");
    sb_cat_esc(page, UNIT_NAME);
    sb_cat(page, "</h1>\n");
    sb_catf(page, "<a href=\"/status\"%s>Status</a>\n", strcmp(nav_key, "status") == 0 ? ACTIVE : "");
    sb_catf(page, "<a href=\"/network\"%s>Network</a>\n", strcmp(nav_key, "network") == 0 ? ACTIVE : "");
    sb_cat(page, "<a href=\"/firmware\">Firmware</a>\n");
    sb_cat(page, "<a href=\"/sim\">Simulation</a>\n");
    sb_catf(page, "</nav>\n<main id=\"%s\" tabindex=\"-1\"><h2>", REGION_ID);
    sb_cat_esc(page, title);
    sb_cat(page, "</h2>");
    sb_cat(page, body);
    sb_cat(page, "</main>");
    if (refresh > 0)
        page_refresh_script(page, REGION_ID, refresh);
    sb_cat(page, "\n</body></html>");
}

// The password form under message, announced as an error (alert) or as
// news (status).
static void login_form(StrBuf *page, const char *nav_key, const char *title, const char *action,
                       const char *message, int error)
{
    StrBuf form;
    // Stays empty without a message, so the field never refers to an id that is not on the page.
    // The attribute comes to 29 characters; a longer LOGIN_MSG_ID still has to fit the 48 bytes.
    char described[48] = "";
    sb_init(&form);
    if (message) {
        sb_catf(&form, "\n<p id=\"%s\" class=\"%s\" role=\"%s\">", LOGIN_MSG_ID, error ? "error" : "done",
                error ? "alert" : "status");
        sb_cat(&form, message);
        sb_cat(&form, "</p>");
        snprintf(described, sizeof described, " aria-describedby=\"%s\"", LOGIN_MSG_ID);
    }
    sb_catf(&form, LOGIN_FORM, action, described);
    render_shell(page, nav_key, title, form.data, 0);
    // form.data must stay valid until render_shell has returned, so the form is freed after it.
    sb_free(&form);
}

void shell_login_msg(StrBuf *page, const char *nav_key, const char *title, const char *action,
                     const char *message)
{
    login_form(page, nav_key, title, action, message, 1);
}

void shell_login_note(StrBuf *page, const char *nav_key, const char *title, const char *action,
                      const char *note)
{
    login_form(page, nav_key, title, action, note, 0);
}

void shell_login(StrBuf *page, const char *nav_key, const char *title, const char *action)
{
    // With a null message login_form leaves out the paragraph, so the error flag set on the way
    // has no effect.
    shell_login_msg(page, nav_key, title, action, nullptr);
}

void page_send(Exchange *x, int status, const char *nav_key, const char *title, const char *body)
{
    StrBuf page;
    render_shell(&page, nav_key, title, body, 0);
    resp_page(x, status, &page);
}

// Unlike the other frames it adds both refresh forms without testing for 0, so refresh must be
// positive: with 0 the script would fetch again without a pause.
void render_live(StrBuf *page, const char *title, const char *head, const char *body, int refresh)
{
    page_top(page, title, 0);
    page_refresh_head(page, refresh);
    // The caller's head markup comes before PAGE_STYLE, so where two style rules are equally
    // specific the one in PAGE_STYLE wins.
    sb_cat(page, head);
    sb_cat(page, PAGE_STYLE);
    page_skip_link(page, LIVE_ID);
    sb_catf(page, "<main id=\"%s\" tabindex=\"-1\"><h1>", LIVE_ID);
    sb_cat_esc(page, title);
    sb_cat(page, "</h1>\n");
    sb_cat(page, body);
    sb_cat(page, "</main>\n");
    page_refresh_script(page, LIVE_ID, refresh);
    sb_cat(page, "</body></html>");
}

// Each status but 503 and 504 goes out as 502: a 500 passed in reaches the client as 502 with the
// bad gateway text. The empty nav_key leaves the navigation unmarked.
void page_gateway(Exchange *x, int status)
{
    if (status == 503)
        page_send(x, 503, "", APP_DOWN_TITLE, APP_DOWN_BODY);
    else if (status == 504)
        page_send(x, 504, "", TIMEOUT_TITLE, TIMEOUT_BODY);
    else
        page_send(x, 502, "", BAD_GATEWAY_TITLE, BAD_GATEWAY_BODY);
}
