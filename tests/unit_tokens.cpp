// Login tokens: the cookie text of a grant, the Cookie-header rules of
// the check, the 128-entry ring that forgets the oldest token and the
// lapse of a login.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "request.h"
#include "testutil.h"
#include "tokens.h"

// Exercises the login-token table through its public calls: a grant yields cookie text, a made-up
// request carries the token back in a Cookie header, and the check, login or logout call rules on
// it. The table belongs to the process, not to a test, so tokens granted by one test still occupy
// the ring in the next, and the first test depends on running before any grant. The lapse and
// logout tests also set the clock offset, which is shared in the same way.
static int accepted(const Headers &hs)
{
    Request *q = request_with(hs);
    int ok = tok_ok(q);
    free(q);
    return ok;
}

// The prefix "net_tok=" is 8 characters, so the token's 32 digits sit at offsets 8 to 39.
// EXPECT_EQ is used because ASSERT_EQ does not compile in a function that returns a value.
static std::string grant(void)
{
    char cookie[128];
    EXPECT_EQ(tok_grant(cookie, sizeof cookie, 0), 1);
    std::string c = cookie;
    return c.substr(8, 32); // the token between "net_tok=" and ';'
}

// Must run before anything in this process grants a token.
TEST(FrontTokens, NothingIsAcceptedBeforeTheFirstGrant)
{
    // Ring entries that were never filled must match neither an empty value nor a token of the
    // right length made of zeros.
    EXPECT_FALSE(accepted({{"Cookie", "net_tok="}}));
    EXPECT_FALSE(accepted({{"Cookie", "net_tok=" + std::string(32, '0')}}));
}

TEST(FrontTokens, GrantWritesTheCookieText)
{
    char cookie[128];
    ASSERT_EQ(tok_grant(cookie, sizeof cookie, 0), 1);
    // 8 characters of "net_tok=", 32 of token and 42 of attributes make 82.
    EXPECT_EQ(strlen(cookie), 82u);
    EXPECT_TRUE(std::regex_match(
        cookie, std::regex("net_tok=[0-9a-f]{32}; Path=/network; HttpOnly; SameSite=Strict")))
        << cookie;
    char again[128];
    ASSERT_EQ(tok_grant(again, sizeof again, 0), 1);
    EXPECT_STRNE(cookie, again);
    // A short buffer gets the text cut, still NUL-terminated.
    char small[20];
    // The fill makes a missing terminator visible. With 20 bytes, 19 characters fit: the 8 of the
    // prefix and 11 of the token. The grant still returns 1, so the return value does not tell a
    // caller that the text was cut.
    memset(small, 'x', sizeof small);
    ASSERT_EQ(tok_grant(small, sizeof small, 0), 1);
    EXPECT_EQ(strlen(small), 19u);
    EXPECT_EQ(std::string(small).substr(0, 8), "net_tok=");
}

// A login remembers whether the factory password earned it, and a slot
// the ring gives to a newer login forgets the older one's kind.
TEST(FrontTokens, ALoginKnowsWhetherTheFactoryPasswordEarnedIt)
{
    // Gives "live factory" as text. Starting factory at -1 shows whether tok_login wrote it: a
    // refused token must give "0 0", not "0 -1".
    auto kind = [](const std::string &tok) {
        Request *q = request_with({{"Cookie", "a=1; net_tok=" + tok}});
        int factory = -1;
        int live = tok_login(q, &factory);
        free(q);
        return std::to_string(live) + " " + std::to_string(factory);
    };
    char cookie[128];
    ASSERT_EQ(tok_grant(cookie, sizeof cookie, 1), 1);
    std::string by_factory = std::string(cookie).substr(8, 32);
    std::string own = grant();
    EXPECT_EQ(kind(by_factory), "1 1");
    EXPECT_EQ(kind(own), "1 0");
    EXPECT_EQ(kind(std::string(32, '0')), "0 0");
    std::string newest;
    // With own, these 127 make 128 grants after by_factory, so the last one takes over its slot.
    // That slot held a factory login, and newest must still read as "1 0".
    for (int i = 0; i < 127; i++)
        newest = grant();
    EXPECT_EQ(kind(by_factory), "0 0") << "the oldest login is forgotten";
    EXPECT_EQ(kind(newest), "1 0") << "its slot's login was earned with the unit's own password";
}

TEST(FrontTokens, CookieHeaderRules)
{
    std::string t = grant();
    std::string up = t;
    for (char &c : up)
        c = (char)toupper((unsigned char)c);
    // The 44 is 2 for "a=", 10 for "; net_tok=" and 32 for the token, which leaves 2003 characters
    // of padding. The last row adds one more x, so its token ends at character 2048 and is
    // refused.
    std::string pad(2047 - 44, 'x'); // "a=" pad "; net_tok=" token: 2047 characters
    // The rows fix how a header is split: pieces end at ';', leading spaces are skipped but a tab
    // is not, and the cookie name and token must match exactly, case included. A wrong token does
    // not stop the search within a header, yet a second Cookie header is not consulted.
    struct {
        const char *name;
        Headers hs;
        int ok;
    } rows[] = {
        {"alone", {{"Cookie", "net_tok=" + t}}, 1},
        {"after another cookie", {{"Cookie", "a=1; net_tok=" + t}}, 1},
        {"no space after the separator", {{"Cookie", "a=1;net_tok=" + t}}, 1},
        {"leading spaces", {{"Cookie", "   net_tok=" + t}}, 1},
        {"separators doubled and trailing", {{"Cookie", ";;a=1;;; net_tok=" + t + ";;"}}, 1},
        {"header name in another case", {{"cOOKIE", "net_tok=" + t}}, 1},
        {"bad token first, good one second", {{"Cookie", "net_tok=abc; net_tok=" + t}}, 1},
        {"piece without = before", {{"Cookie", "flag; net_tok=" + t}}, 1},
        {"piece ending at 2047 characters", {{"Cookie", "a=" + pad + "; net_tok=" + t}}, 1},
        {"no Cookie header", {{"X-Cookie", "net_tok=" + t}}, 0},
        {"empty value", {{"Cookie", "net_tok="}}, 0},
        {"tab before the name", {{"Cookie", "\tnet_tok=" + t}}, 0},
        {"space before =", {{"Cookie", "net_tok =" + t}}, 0},
        {"name in capitals", {{"Cookie", "NET_TOK=" + t}}, 0},
        {"token in capitals", {{"Cookie", "net_tok=" + up}}, 0},
        {"space after the token", {{"Cookie", "net_tok=" + t + " "}}, 0},
        {"= after the token", {{"Cookie", "net_tok=" + t + "="}}, 0},
        {"token cut short", {{"Cookie", "net_tok=" + t.substr(0, 31)}}, 0},
        {"never granted", {{"Cookie", "net_tok=" + std::string(32, 'a')}}, 0},
        {"only the first Cookie header counts",
         {{"Cookie", "a=1"}, {"Cookie", "net_tok=" + t}}, 0},
        {"piece ending past 2047 characters", {{"Cookie", "a=" + pad + "x; net_tok=" + t}}, 0},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(accepted(row.hs), row.ok);
    }
}

TEST(FrontTokens, The129thGrantForgetsTheOldest)
{
    std::vector<std::string> toks;
    // 129 grants displace whatever earlier tests left and then the first of their own, so the
    // result does not depend on which tests ran before.
    for (int i = 0; i < 129; i++)
        toks.push_back(grant());
    EXPECT_FALSE(accepted({{"Cookie", "net_tok=" + toks[0]}}));
    for (int i = 1; i < 129; i++)
        EXPECT_TRUE(accepted({{"Cookie", "net_tok=" + toks[i]}})) << i;
    toks.push_back(grant());
    EXPECT_FALSE(accepted({{"Cookie", "net_tok=" + toks[1]}}));
    EXPECT_TRUE(accepted({{"Cookie", "net_tok=" + toks[2]}}));
}

TEST(FrontTokens, GrantsAndChecksFromManyThreads)
{
    // 4 x 30 grants stay below the ring's 128 entries: no token a thread
    // checks can have been overwritten by the others.
    std::vector<std::thread> ts;
    // Each thread writes only its own element and the totals are read after the joins, so the
    // counters need no lock.
    int bad[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; k++)
        ts.emplace_back([k, &bad] {
            for (int i = 0; i < 30; i++) {
                char cookie[128];
                if (tok_grant(cookie, sizeof cookie, 0) != 1) {
                    bad[k]++;
                    continue;
                }
                std::string c = cookie;
                // Cutting at the first ';' leaves "net_tok=" and the token, which is the part a
                // browser sends back.
                if (!accepted({{"Cookie", c.substr(0, c.find(';'))}}))
                    bad[k]++;
            }
        });
    for (std::thread &t : ts)
        t.join();
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(bad[k], 0) << k;
}

TEST(FrontTokens, LoginsLapseAfterHalfAnHourIdleOrTwelveHours)
{
    clock_skew(0);
    std::string idle = grant();
    std::string busy = grant();
    std::string spare = grant();
    Headers idle_c = {{"Cookie", "net_tok=" + idle}};
    Headers busy_c = {{"Cookie", "net_tok=" + busy}};
    // Each use renews the idle limit, up to twelve hours after the login.
    for (long t = 1790; t <= 43200; t += 1790) {
        clock_skew(t);
        ASSERT_TRUE(accepted(busy_c)) << t;
    }
    // Only 241 seconds have passed since busy was last used, so its refusal here can come only
    // from the twelve-hour limit.
    clock_skew(43201);
    EXPECT_FALSE(accepted(busy_c));
    EXPECT_FALSE(accepted(idle_c));
    // A lapsed token stays refused when the clock is back within range.
    clock_skew(10);
    EXPECT_FALSE(accepted(busy_c));

    clock_skew(0);
    std::string fresh = grant();
    // Exactly 1800 seconds idle is still accepted, and that use renews the limit. At 3601 the
    // token has been idle for 1801 seconds and is refused.
    clock_skew(1800);
    EXPECT_TRUE(accepted({{"Cookie", "net_tok=" + fresh}}));
    clock_skew(3601);
    EXPECT_FALSE(accepted({{"Cookie", "net_tok=" + fresh}}));
    // spare was not checked at 43201, so this is the first time its own idle time is judged.
    EXPECT_FALSE(accepted({{"Cookie", "net_tok=" + spare}}));
    // The offset outlives the test, so it is put back for those that follow.
    clock_skew(0);
}

TEST(FrontTokens, LogoutForgetsOnlyThatToken)
{
    clock_skew(0);
    std::string a = grant();
    std::string b = grant();
    // One request serves all three calls: the first logout finds the token, the check then refuses
    // it, and a second logout reports 0 because nothing is left to forget.
    Request *q = request_with({{"Cookie", "x=1; net_tok=" + a}});
    EXPECT_EQ(tok_forget(q), 1);
    EXPECT_EQ(tok_ok(q), 0);
    EXPECT_EQ(tok_forget(q), 0);
    free(q);
    EXPECT_TRUE(accepted({{"Cookie", "net_tok=" + b}}));
    // The path has to equal the one in the granted cookie, since a browser replaces a cookie only
    // when name and path agree. Max-Age=0 then makes it drop the cookie.
    EXPECT_STREQ(tok_clear_cookie(), "net_tok=; Path=/network; HttpOnly; SameSite=Strict; Max-Age=0");
    // An empty value never matches a forgotten entry.
    EXPECT_FALSE(accepted({{"Cookie", "net_tok="}}));
}
