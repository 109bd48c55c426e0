// Page frames: the plain page, the navigation shell and the login form.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pages.h"
#include "plate.h"
#include "text.h"

namespace {

// Renders pages into a StrBuf, turns them into strings with take and compares them with the exact
// HTML expected, mostly at the start and the end of the page. expect_rules checks the style
// element separately, by the order of its selectors and the number of its braces. The tests that
// draw the navigation shell write the global UNIT_NAME first, because its heading shows that name;
// this keeps them independent of the order they run in.
const char HEAD[] = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                   "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";

// The order is part of the check. pre{ and the button rule appear twice because the style has two
// such rules, and in CSS a later rule wins over an equal earlier one.
const char *const PLAIN_RULES[] = {
    "body{", "table{", "td,th{", "th{", "pre{", "input[type=password]{", "button,input[type=submit]{",
    "button,input[type=submit]{", "pre{", ":focus-visible{", ".skip{", ".skip:focus{",
};

// The last entry holds two opening braces, the media block's own and that of its first rule, which
// is why expect_rules adds one more to its total for the shell.
const char *const SHELL_RULES[] = {
    "body{", "nav{", "nav h1{", "nav a{", "nav a:hover{", "nav a.active{", "main{",
    "table{", "td,th{", "th{", "pre{", "input[type=password]{", "button,input[type=submit]{",
    "nav a{", "button,input[type=submit],input[type=password]{", "label{", "input[type=checkbox]{",
    "form+form{", "main a{", "main a.inline{", "pre{", "td{", ":focus-visible{", "nav a:focus-visible{",
    ".skip{", ".skip:focus{", ".warn{", ".error{", ".done{", "pre.box{",
    "@media (max-width:600px){body{",
};

// Rules inside the narrow-screen block, after its first.
const size_t SHELL_NESTED = 5;

const char SKIP[] = "<a class=\"skip\" href=\"#main\">Skip to content</a>\n";

// Copies the text before freeing the buffer, so the string outlives the page. It also checks that
// a NUL follows the text at data[len], outside the counted length. A page must be taken only once
// for each rendering.
std::string take(StrBuf *page)
{
    std::string s(page->data, page->len);
    EXPECT_EQ(page->data[page->len], '\0');
    sb_free(page);
    return s;
}

// Moves on by one character after a hit, so overlapping matches would count separately.
size_t count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

// The style element's rules, one selector after another in the given order.
void expect_rules(const std::string &style, const char *const *rules, size_t n, bool line_per_rule)
{
    size_t at = 0;
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(rules[i]);
        // The end of the previous rule is part of the search text, so a selector matches only
        // where a rule begins. Without it, "th{" would already be found inside "td,th{".
        std::string sel = std::string(line_per_rule ? "\n" : "}") + rules[i];
        // The first rule has no rule before it, so it is tied to the opening style tag instead.
        if (i == 0)
            sel = std::string(line_per_rule ? "<style>\n" : "<style>") + rules[i];
        size_t p = style.find(sel, at);
        // A failed ASSERT leaves only this helper, not the test that called it; the caller's
        // remaining checks still run.
        ASSERT_NE(p, std::string::npos);
        // The next search starts behind the beginning of this match, so the second pre{ in the
        // list needs a second rule in the style.
        at = p + 1;
    }
    // The ordered search would step over an unexpected rule, but the brace totals do not: 12 for
    // the plain page, and for the shell 31 entries + 5 nested rules + 1 for the media block = 37.
    EXPECT_EQ(count(style, "{"), n + (line_per_rule ? SHELL_NESTED + 1 : 0));
    EXPECT_EQ(count(style, "}"), n + (line_per_rule ? SHELL_NESTED + 1 : 0));
}

} // namespace

TEST(Render, PlainPageInOrder)
{
    StrBuf page;
    render(&page, "Router", "<table><tr><td>x</td></tr></table>", 0);
    std::string s = take(&page);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    ASSERT_EQ(s.rfind(std::string(HEAD) + "Router</title>\n<style>", 0), 0u) << s;
    EXPECT_EQ(s.find("<meta http-equiv"), std::string::npos);
    size_t end_style = s.find("</style></head><body>\n<a class=\"skip\" href=\"#main\">Skip to content</a>\n<main id=\"main\" tabindex=\"-1\"><h1>Router</h1><table><tr><td>x</td></tr></table></main></body></html>");
    ASSERT_NE(end_style, std::string::npos);
    // The match begins at end_style, so adding its length must give the page size; anything after
    // the closing html tag would fail here.
    EXPECT_EQ(end_style + strlen("</style></head><body>\n<a class=\"skip\" href=\"#main\">Skip to content</a>\n<main id=\"main\" tabindex=\"-1\"><h1>Router</h1><table><tr><td>x</td></tr></table></main></body></html>"),
              s.size());
    std::string style = s.substr(s.find("<style>"), end_style - s.find("<style>"));
    expect_rules(style, PLAIN_RULES, sizeof PLAIN_RULES / sizeof *PLAIN_RULES, false);
    EXPECT_NE(style.find("margin:2em"), std::string::npos);
    EXPECT_EQ(style.find('\n'), std::string::npos);
}

TEST(Render, RefreshTitleAndBody)
{
    struct Row {
        const char *name;
        const char *title;
        const char *body;
        int refresh;
        std::string top;  // from the head to the style element
        std::string tail; // from the heading to the end
    };
    // "Escaped twice" means escaped once in each of two places, the title element and the heading:
    // & becomes &amp; and not &amp;amp;. The body is passed through as markup, even when it is not
    // well formed. Only a refresh of 0 leaves the meta tag out.
    const Row rows[] = {
        {"refresh after the title", "Leases", "", 5,
         std::string(HEAD) + "Leases</title><meta http-equiv=\"refresh\" content=\"5\">\n<style>",
         "<h1>Leases</h1></main></body></html>"},
        {"negative refresh is still written", "T", "b", -1,
         std::string(HEAD) + "T</title><meta http-equiv=\"refresh\" content=\"-1\">\n<style>",
         "<h1>T</h1>b</main></body></html>"},
        {"title escaped twice", "a&b <c>", "", 0, std::string(HEAD) + "a&amp;b &lt;c&gt;</title>\n<style>",
         "<h1>a&amp;b &lt;c&gt;</h1></main></body></html>"},
        {"quotes in a title escaped", "\"x\"'y'", "", 0,
         std::string(HEAD) + "&quot;x&quot;&#39;y&#39;</title>\n<style>",
         "<h1>&quot;x&quot;&#39;y&#39;</h1></main></body></html>"},
        {"body byte for byte", "T", "<b>&amp; a<b</b>\n", 0, std::string(HEAD) + "T</title>\n<style>",
         "<h1>T</h1><b>&amp; a<b</b>\n</main></body></html>"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        StrBuf page;
        render(&page, row.title, row.body, row.refresh);
        std::string s = take(&page);
        EXPECT_EQ(s.rfind(row.top, 0), 0u) << s.substr(0, 200);
        // The subtraction below is unsigned; a page shorter than the tail would wrap it to a huge
        // position and make substr throw.
        ASSERT_GE(s.size(), row.tail.size());
        EXPECT_EQ(s.substr(s.size() - row.tail.size()), row.tail);
        EXPECT_EQ(count(s, "<meta http-equiv"), row.refresh ? 1u : 0u);
    }
}

TEST(RenderShell, FrameAndNavigation)
{
    snprintf(UNIT_NAME, sizeof UNIT_NAME, "press-12");
    StrBuf page;
    render_shell(&page, "status", "Status", "<p>ok</p>", 0);
    std::string s = take(&page);
    ASSERT_EQ(s.rfind(std::string(HEAD) + "Status</title>\n<style>\n", 0), 0u) << s;
    const std::string tail = "</style></head><body>\n" + std::string(SKIP) +
                             "<nav><h1>press-12</h1>\n"
                             "<a href=\"/status\" class=\"active\">Status</a>\n"
                             "<a href=\"/network\">Network</a>\n"
                             "<a href=\"/firmware\">Firmware</a>\n"
                             "<a href=\"/sim\">Simulation</a>\n"
                             "</nav>\n<main id=\"main\" tabindex=\"-1\"><h2>Status</h2><p>ok</p></main>\n"
                             "</body></html>";
    size_t at = s.find("</style>");
    ASSERT_NE(at, std::string::npos);
    // Compares everything from the end of the style to the end of the page, so the order of the
    // navigation entries, the skip link and the line breaks are all fixed here.
    EXPECT_EQ(s.substr(at), tail);
    std::string style = s.substr(s.find("<style>"), at - s.find("<style>"));
    // Each rule stands on a line of its own.
    expect_rules(style, SHELL_RULES, sizeof SHELL_RULES / sizeof *SHELL_RULES, true);
    // There are 37 closing braces but only 31 line ends after one: the rules nested in the media
    // block do not end their line with a brace, and the block's closing pair counts once.
    EXPECT_EQ(count(style, "}\n"), sizeof SHELL_RULES / sizeof *SHELL_RULES);
    EXPECT_NE(style.find("width:220px"), std::string::npos);
    // White on the active entry's blue reads at better than 4.5:1.
    EXPECT_NE(style.find("nav a.active{background:#1f66c1;color:#fff}"), std::string::npos);
    // The 25 characters are the length of the expected ending: the last nested rule closes, then
    // the media block, then the line.
    EXPECT_EQ(style.substr(style.size() - 25), "overflow-wrap:anywhere}}\n");
    EXPECT_EQ(s.find("<script>"), std::string::npos);
}

TEST(RenderShell, OnlyTheMatchingEntryIsMarked)
{
    snprintf(UNIT_NAME, sizeof UNIT_NAME, "u");
    struct Row {
        const char *key;
        bool status;
        bool network;
    };
    // The key has to match exactly: another case, a trailing blank or a mere beginning such as
    // "net" marks nothing. firmware and sim are entries too, but their links stay unmarked even
    // for their own key.
    const Row rows[] = {
        {"status", true, false},   {"network", false, true}, {"", false, false},
        {"Status", false, false},  {"NETWORK", false, false}, {"firmware", false, false},
        {"sim", false, false},     {"status ", false, false}, {"net", false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("key '") + row.key + "'");
        StrBuf page;
        render_shell(&page, row.key, "T", "", 7);
        std::string s = take(&page);
        // The two flags add up as 0 or 1 each, so a second mark anywhere on the page fails even if
        // the right entry has one.
        EXPECT_EQ(count(s, " class=\"active\""), (size_t)(row.status + row.network));
        EXPECT_EQ(count(s, "<a href=\"/status\" class=\"active\">Status</a>\n"), row.status ? 1u : 0u);
        EXPECT_EQ(count(s, "<a href=\"/network\" class=\"active\">Network</a>\n"), row.network ? 1u : 0u);
        EXPECT_EQ(count(s, "<a href=\"/firmware\">Firmware</a>\n"), 1u);
        EXPECT_EQ(count(s, "<a href=\"/sim\">Simulation</a>\n"), 1u);
        EXPECT_NE(s.find("T</title><noscript><meta http-equiv=\"refresh\" content=\"7\"></noscript>\n"
                         "<style>\n"),
                  std::string::npos);
    }
}

TEST(RenderShell, UnitNameAndTitleEscaped)
{
    snprintf(UNIT_NAME, sizeof UNIT_NAME, "a<b>&\"c\"");
    StrBuf page;
    // The title is escaped in both places it appears and the unit name in the heading, while the
    // body goes in as it is: its &lt; must not become &amp;lt;.
    render_shell(&page, "", "x > y & z", "<i>&lt;</i>", 0);
    std::string s = take(&page);
    EXPECT_NE(s.find("<nav><h1>a&lt;b&gt;&amp;&quot;c&quot;</h1>\n"), std::string::npos);
    EXPECT_NE(s.find("<title>x &gt; y &amp; z</title>"), std::string::npos);
    EXPECT_NE(s.find("<main id=\"main\" tabindex=\"-1\"><h2>x &gt; y &amp; z</h2><i>&lt;</i></main>"),
              std::string::npos);
}

TEST(ShellLogin, PasswordFormInTheShell)
{
    snprintf(UNIT_NAME, sizeof UNIT_NAME, "press-12");
    StrBuf page;
    shell_login(&page, "network", "Network Login", "/network/login");
    std::string s = take(&page);
    EXPECT_EQ(s.find("<meta http-equiv"), std::string::npos);
    EXPECT_EQ(count(s, "<a href=\"/network\" class=\"active\">Network</a>"), 1u);
    EXPECT_EQ(count(s, " class=\"active\""), 1u);
    const std::string tail = "<main id=\"main\" tabindex=\"-1\"><h2>Network Login</h2>"
                             "\n<form method=\"post\" action=\"/network/login\">\n"
                             "<p><label for=\"password\">Password:</label> <input type=\"password\" id=\"password\" "
                             "name=\"password\" autocomplete=\"current-password\" autofocus>\n"
                             "<input type=\"submit\" value=\"Login\"></p></form>"
                             "</main>\n</body></html>";
    ASSERT_GE(s.size(), tail.size());
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail);

    // The same frame as render_shell with that form as the body.
    StrBuf same;
    // Comparing whole pages shows that the login form is only a body for the usual shell; a change
    // to the frame has to reach both calls.
    render_shell(&same, "network", "Network Login",
                 "\n<form method=\"post\" action=\"/network/login\">\n"
                 "<p><label for=\"password\">Password:</label> <input type=\"password\" id=\"password\" "
                 "name=\"password\" autocomplete=\"current-password\" autofocus>\n"
                 "<input type=\"submit\" value=\"Login\"></p></form>",
                 0);
    EXPECT_EQ(take(&same), s);
}

TEST(ShellLogin, ActionInsertedUnchanged)
{
    snprintf(UNIT_NAME, sizeof UNIT_NAME, "u");
    StrBuf page;
    // The action is copied without escaping, so & stays & here, unlike in a title. The %d shows
    // that it is not used as a format string either. Whoever passes an action must make it fit for
    // an attribute.
    shell_login(&page, "", "Login", "/a?b=1&c=%d");
    std::string s = take(&page);
    EXPECT_NE(s.find("<form method=\"post\" action=\"/a?b=1&c=%d\">"), std::string::npos);
    EXPECT_EQ(count(s, " class=\"active\""), 0u);
}

TEST(RenderShell, RefreshInPlaceWithScriptAndWholeWithout)
{
    snprintf(UNIT_NAME, sizeof UNIT_NAME, "u");
    struct Row {
        int refresh;
        bool script;
    };
    const Row rows[] = {{0, false}, {10, true}, {3, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.refresh);
        StrBuf page;
        render_shell(&page, "status", "Unit Status", "<p>x</p>", row.refresh);
        std::string s = take(&page);
        // A meta refresh only where a browser without script reads it.
        EXPECT_EQ(count(s, "<meta http-equiv"), row.script ? 1u : 0u);
        // Together with the count above, this shows that the one meta tag is the one inside
        // noscript; a browser running scripts would otherwise also reload the whole page.
        EXPECT_EQ(count(s, "<noscript><meta http-equiv=\"refresh\" content=\"" +
                               std::to_string(row.refresh) + "\"></noscript>"),
                  row.script ? 1u : 0u);
        EXPECT_EQ(count(s, "<script>"), row.script ? 1u : 0u);
        // Without a refresh there is no script to look for, and the searches below would only
        // report npos.
        if (!row.script)
            continue;
        // The script comes after the region it refreshes and names it.
        EXPECT_LT(s.find("</main>"), s.find("<script>"));
        // The refresh is given in seconds and written into the script as a product, so 10 appears
        // as "10 * 1000" and not as 10000.
        EXPECT_NE(s.find("var id = 'main', wait = " + std::to_string(row.refresh) + " * 1000;"),
                  std::string::npos);
        EXPECT_NE(s.find("fetch(location.href"), std::string::npos);
        const std::string end = "})();\n</script>\n</body></html>";
        EXPECT_EQ(s.substr(s.size() - end.size()), end);
    }
}

TEST(PageParts, SkipLinkAndRefreshPiecesForOtherPages)
{
    // These functions append to what is already in the buffer, so it must start out empty; the
    // render functions above are handed a StrBuf that has not been set up.
    StrBuf b = {};
    page_skip_link(&b, "content");
    page_refresh_head(&b, 10);
    // The region's id is a parameter, as other pages need not call theirs main; it must be the id
    // of an element on the page.
    page_refresh_script(&b, "leases", 10);
    std::string s = take(&b);
    EXPECT_EQ(s.rfind("<a class=\"skip\" href=\"#content\">Skip to content</a>\n"
                      "<noscript><meta http-equiv=\"refresh\" content=\"10\"></noscript>\n<script>",
                      0),
              0u)
        << s;
    EXPECT_NE(s.find("var id = 'leases'"), std::string::npos);
}

TEST(ShellLogin, MessageIsAnnouncedAndDescribesTheField)
{
    snprintf(UNIT_NAME, sizeof UNIT_NAME, "u");
    StrBuf page;
    // The message is inserted as markup, since its b tags arrive unescaped in the paragraph; any
    // text put into it has to be escaped beforehand.
    shell_login_msg(&page, "network", "Wrong password", "/network/login", "<b>Wrong password.</b>");
    std::string s = take(&page);
    EXPECT_NE(s.find("<main id=\"main\" tabindex=\"-1\"><h2>Wrong password</h2>\n"
                     "<p id=\"login-msg\" class=\"error\" role=\"alert\"><b>Wrong password.</b></p>\n"
                     "<form method=\"post\" action=\"/network/login\">"),
              std::string::npos)
        << s;
    // aria-describedby points at the paragraph's id, so the two must change together. The form
    // from shell_login has no message and lacks the attribute.
    EXPECT_NE(s.find("autocomplete=\"current-password\" aria-describedby=\"login-msg\" autofocus>"),
              std::string::npos);
}

TEST(Render, RegionPageRefreshesInPlace)
{
    StrBuf page;
    // A region page shares the script refresh with the shell and has an h2 heading as well, but no
    // navigation: main follows the skip link directly.
    render_region(&page, "Leases", "<table></table>", 10);
    std::string s = take(&page);
    EXPECT_EQ(s.rfind(std::string(HEAD) + "Leases</title><noscript><meta http-equiv=\"refresh\" "
                                            "content=\"10\"></noscript>\n<style>",
                      0),
              0u)
        << s.substr(0, 300);
    EXPECT_NE(s.find("</style></head><body>\n<a class=\"skip\" href=\"#main\">Skip to content</a>\n"
                     "<main id=\"main\" tabindex=\"-1\"><h2>Leases</h2><table></table></main>\n<script>"),
              std::string::npos);
    EXPECT_NE(s.find("var id = 'main', wait = 10 * 1000;"), std::string::npos);
    // take has already released the first text, so the same StrBuf is rendered into again. A
    // refresh of 0 must drop both halves, the script and its noscript fallback.
    render_region(&page, "Leases", "", 0);
    s = take(&page);
    EXPECT_EQ(s.find("<script>"), std::string::npos);
    EXPECT_EQ(s.find("<noscript>"), std::string::npos);
}
