// Who may change settings: the same-site rule over Origin, Referer and
// Host, the password brake's waits, reset and bounded table, and the
// login tokens.
#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "config.h"
#include "guard.h"
#include "pwhash.h"
#include "request.h"
#include "testutil.h"

static int same_site(const Headers &hs)
{
    Request *q = request_with(hs);
    int ok = guard_same_site(q);
    free(q);
    return ok;
}

TEST(GuardSameSite, OriginThenRefererAgainstHost)
{
    struct {
        const char *name;
        Headers hs;
        int ok;
    } rows[] = {
        {"neither header: scripts and tools", {{"Host", "unit7"}}, 1},
        {"neither header, no Host", {}, 1},
        {"same origin", {{"Host", "unit7"}, {"Origin", "http://unit7"}}, 1},
        {"default port written out", {{"Host", "unit7:80"}, {"Origin", "http://unit7"}}, 1},
        {"port on both", {{"Host", "10.0.0.5:8080"}, {"Origin", "http://10.0.0.5:8080"}}, 1},
        {"letter case ignored", {{"Host", "Unit7.Local"}, {"Origin", "http://unit7.local"}}, 1},
        {"IPv6 literal", {{"Host", "[fe80::1]"}, {"Origin", "http://[FE80::1]:80"}}, 1},
        {"same-site Referer", {{"Host", "unit7"}, {"Referer", "http://unit7/network?x=1"}}, 1},
        {"Referer with user part", {{"Host", "unit7"}, {"Referer", "http://a:b@unit7/network"}}, 1},
        {"Origin wins over Referer",
         {{"Host", "unit7"}, {"Origin", "http://unit7"}, {"Referer", "http://evil/"}}, 1},
        {"other host", {{"Host", "unit7"}, {"Origin", "http://attacker.example"}}, 0},
        {"other port", {{"Host", "unit7"}, {"Origin", "http://unit7:8080"}}, 0},
        {"https is port 443", {{"Host", "unit7"}, {"Origin", "https://unit7"}}, 0},
        {"null origin", {{"Host", "unit7"}, {"Origin", "null"}}, 0},
        {"null origin, good Referer",
         {{"Host", "unit7"}, {"Origin", "null"}, {"Referer", "http://unit7/network"}}, 0},
        {"host that only begins alike", {{"Host", "unit7"}, {"Origin", "http://unit7.evil"}}, 0},
        {"other Referer", {{"Host", "unit7"}, {"Referer", "http://evil.example/unit7"}}, 0},
        {"Referer of another scheme", {{"Host", "unit7"}, {"Referer", "file:///tmp/x.html"}}, 0},
        {"origin without Host", {{"Origin", "http://unit7"}}, 0},
        {"empty origin", {{"Host", "unit7"}, {"Origin", ""}}, 0},
        {"empty host in origin", {{"Host", "unit7"}, {"Origin", "http://"}}, 0},
        {"port that is no number", {{"Host", "unit7"}, {"Origin", "http://unit7:8o"}}, 0},
        {"port on Host that is no number", {{"Host", "unit7:x"}, {"Origin", "http://unit7"}}, 0},
        {"unclosed IPv6 literal", {{"Host", "[fe80::1"}, {"Origin", "http://[fe80::1"}}, 0},
        {"overlong host", {{"Host", std::string(400, 'a')}, {"Origin", "http://" + std::string(400, 'a')}}, 0},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(same_site(row.hs), row.ok);
    }
}

// A wrong password as the pages give one: a try reserved, then settled
// as wrong. The wait it starts, or -1 when the brake refused the try.
static int wrong_try(const char *a)
{
    int ticket;
    if (guard_try(a, &ticket) != 0)
        return -1;
    guard_settle(a, ticket, 0);
    return guard_wait(a);
}

// A right password, when the brake lets it be looked at.
static void right_try(const char *a)
{
    int ticket;
    if (guard_try(a, &ticket) == 0)
        guard_settle(a, ticket, 1);
}

TEST(GuardBrake, WaitsDoubleToFiveMinutesAndASuccessClears)
{
    clock_skew(0);
    const char *a = "10.1.0.1";
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(wrong_try(a), 0) << i;
    EXPECT_EQ(guard_wait(a), 0);
    // The fifth wrong password in a row starts the waits.
    int expect[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
    long t = 0;
    for (int w : expect) {
        SCOPED_TRACE(w);
        EXPECT_EQ(wrong_try(a), w);
        EXPECT_EQ(guard_wait(a), w);
        EXPECT_EQ(guard_wait("10.1.0.2"), 0);
        t += w;
        clock_skew(t - 1);
        EXPECT_EQ(guard_wait(a), 1);
        clock_skew(t);
        EXPECT_EQ(guard_wait(a), 0);
    }
    right_try(a);
    EXPECT_EQ(guard_wait(a), 0);
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(wrong_try(a), 0) << i;
    EXPECT_EQ(wrong_try(a), 1);
    // An hour without a wrong password and the address starts afresh.
    clock_skew(t + 3600);
    EXPECT_EQ(guard_wait(a), 0);
    EXPECT_EQ(wrong_try(a), 0);
    right_try(a);
    clock_skew(0);
}

// Each test of the table starts from a clock far past the others, where
// every earlier entry is long forgotten.
static long g_table_epoch = 1000000;

static std::string nth_addr(const char *prefix, int i)
{
    return prefix + std::to_string(i / 200) + "." + std::to_string(i % 200);
}

// The table holds 1,024 addresses. An address keeps its slot while it
// has a wait to serve; beyond the table a newcomer takes the slot of the
// one quiet longest, and only while every slot waits do newcomers share
// one slot, braked as one address.
TEST(GuardBrake, WaitingAddressesKeepTheirSlotsTheQuietGiveWay)
{
    const int SLOTS = 1024;
    long t0 = g_table_epoch += 100000;
    clock_skew(t0);
    for (int i = 0; i < SLOTS; i++) {
        std::string a = nth_addr("10.2.", i);
        for (int k = 0; k < 5; k++)
            wrong_try(a.c_str());
    }
    // A sixth each a second later: every slot waits two seconds more.
    clock_skew(t0 + 1);
    for (int i = 0; i < SLOTS; i++)
        EXPECT_EQ(wrong_try(nth_addr("10.2.", i).c_str()), 2) << i;
    // Newcomers take no one's slot while all wait: they share one.
    EXPECT_EQ(guard_wait("10.3.0.1"), 0);
    for (int k = 1; k <= 4; k++)
        EXPECT_EQ(wrong_try(nth_addr("10.3.", k).c_str()), 0) << k;
    EXPECT_EQ(wrong_try("10.3.0.5"), 1);
    EXPECT_EQ(guard_wait("10.3.0.1"), 1);
    EXPECT_EQ(guard_wait("10.4.0.9"), 1);
    EXPECT_EQ(guard_wait("10.2.0.0"), 2);
    // A right password through the shared slot gives back its own charge
    // and nothing more: the others' wait is what it was, and their count
    // goes on from where it stood.
    clock_skew(t0 + 2);
    right_try("10.4.0.9");
    EXPECT_EQ(guard_wait("10.3.0.1"), 0);
    EXPECT_EQ(wrong_try("10.3.0.1"), 2);
    // Once the table's waits are over, a newcomer takes the slot quiet
    // longest and starts afresh; the address pushed out does too, and one
    // that kept its slot goes on with its count.
    clock_skew(t0 + 3);
    EXPECT_EQ(guard_wait("10.5.0.1"), 0);
    for (int k = 1; k <= 4; k++)
        EXPECT_EQ(wrong_try("10.5.0.1"), 0) << k;
    EXPECT_EQ(wrong_try("10.5.0.1"), 1);
    EXPECT_EQ(wrong_try("10.2.0.0"), 0);
    EXPECT_EQ(wrong_try("10.2.0.50"), 4);
    // An hour after its latest try an address is forgotten.
    clock_skew(t0 + 3 + 3600);
    EXPECT_EQ(wrong_try("10.2.0.50"), 0);
    EXPECT_EQ(guard_wait("10.5.0.1"), 0);
    clock_skew(0);
}

// 1,024 addresses guess as fast as the brake lets each of them, through
// an hour of simulated time: each gets its own brake, five free tries,
// nine short waits doubling to 256 s, then one each five minutes, so at
// most 24 guesses an hour from any of them (the bound the operating
// guide gives) and 24 x 1,024 from all together.
TEST(GuardBrake, GuessesPerHourStayWithinTheBound)
{
    const int ADDRS = 1024;
    const long HOUR_S = 3600;
    const int PER_HOUR = 24;
    long t0 = g_table_epoch += 300000;
    std::vector<std::string> addrs;
    for (int i = 0; i < ADDRS; i++)
        addrs.push_back(nth_addr("10.9.", i));
    std::vector<long> next(ADDRS, 0);
    std::vector<int> made(ADDRS, 0);
    long t = 0;
    while (t < HOUR_S) {
        clock_skew(t0 + t);
        for (int i = 0; i < ADDRS; i++) {
            while (next[i] <= t) {
                int w = guard_wait(addrs[i].c_str());
                if (w > 0) {
                    next[i] = t + w;
                    break;
                }
                made[i]++;
                next[i] = t + wrong_try(addrs[i].c_str());
            }
        }
        t = *std::min_element(next.begin(), next.end());
    }
    long total = 0;
    for (int m : made)
        total += m;
    printf("1,024 addresses: %ld guesses in the first hour, at most %d from one\n", total,
           *std::max_element(made.begin(), made.end()));
    EXPECT_EQ(*std::max_element(made.begin(), made.end()), PER_HOUR);
    EXPECT_LE(total, (long)PER_HOUR * ADDRS);
    clock_skew(0);
}

// Forty tries from one address at the same moment, each check slow: the
// brake lets through exactly the five a serial guesser gets, and never
// two checks of one address at once.
TEST(GuardBrake, ParallelTriesCostWhatSerialOnesDo)
{
    long t0 = g_table_epoch += 100000;
    clock_skew(t0);
    const char *a = "10.7.0.1";
    std::atomic<int> checked{0};
    std::atomic<int> at_once{0};
    std::atomic<int> most_at_once{0};
    std::atomic<int> go{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 40; i++)
        ts.emplace_back([&] {
            while (!go)
                ;
            for (int k = 0; k < 20; k++) {
                int ticket;
                if (guard_try(a, &ticket) != 0) {
                    usleep(200);
                    continue;
                }
                int now = ++at_once;
                int seen = most_at_once;
                while (now > seen && !most_at_once.compare_exchange_weak(seen, now))
                    ;
                usleep(2000);
                checked++;
                at_once--;
                guard_settle(a, ticket, 0);
            }
        });
    go = 1;
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(checked, 5);
    EXPECT_EQ(most_at_once, 1);
    EXPECT_EQ(guard_wait(a), 1);
    // A right password gives its own charge back and clears the address.
    clock_skew(t0 + 1);
    right_try(a);
    EXPECT_EQ(guard_wait(a), 0);
    clock_skew(0);
}

TEST(GuardBrake, PeerAddressOfASocket)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char out[64];
    EXPECT_EQ(guard_peer(sv[0], out, sizeof out), -1);
    EXPECT_STREQ(out, "?");
    close(sv[0]);
    close(sv[1]);
}

/* ---- login tokens ---- */

// Login tokens: the cookie text of a grant, the Cookie-header rules of
// the check, and the 128-entry ring that forgets the oldest token.
static int accepted(const Headers &hs)
{
    Request *q = request_with(hs);
    int ok = tok_ok(q);
    free(q);
    return ok;
}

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
    EXPECT_FALSE(accepted({{"Cookie", "net_tok="}}));
    EXPECT_FALSE(accepted({{"Cookie", "net_tok=" + std::string(32, '0')}}));
}

TEST(FrontTokens, GrantWritesTheCookieText)
{
    char cookie[128];
    ASSERT_EQ(tok_grant(cookie, sizeof cookie, 0), 1);
    EXPECT_EQ(strlen(cookie), 82u);
    EXPECT_TRUE(std::regex_match(
        cookie, std::regex("net_tok=[0-9a-f]{32}; Path=/network; HttpOnly; SameSite=Strict")))
        << cookie;
    char again[128];
    ASSERT_EQ(tok_grant(again, sizeof again, 0), 1);
    EXPECT_STRNE(cookie, again);
    // A short buffer gets the text cut, still NUL-terminated.
    char small[20];
    memset(small, 'x', sizeof small);
    ASSERT_EQ(tok_grant(small, sizeof small, 0), 1);
    EXPECT_EQ(strlen(small), 19u);
    EXPECT_EQ(std::string(small).substr(0, 8), "net_tok=");
}

// A login remembers whether the factory password earned it, and a slot
// the ring gives to a newer login forgets the older one's kind.
TEST(FrontTokens, ALoginKnowsWhetherTheFactoryPasswordEarnedIt)
{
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
    std::string pad(2047 - 44, 'x'); // "a=" pad "; net_tok=" token: 2047 characters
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
    clock_skew(43201);
    EXPECT_FALSE(accepted(busy_c));
    EXPECT_FALSE(accepted(idle_c));
    // A lapsed token stays refused when the clock is back within range.
    clock_skew(10);
    EXPECT_FALSE(accepted(busy_c));

    clock_skew(0);
    std::string fresh = grant();
    clock_skew(1800);
    EXPECT_TRUE(accepted({{"Cookie", "net_tok=" + fresh}}));
    clock_skew(3601);
    EXPECT_FALSE(accepted({{"Cookie", "net_tok=" + fresh}}));
    EXPECT_FALSE(accepted({{"Cookie", "net_tok=" + spare}}));
    clock_skew(0);
}

TEST(FrontTokens, LogoutForgetsOnlyThatToken)
{
    clock_skew(0);
    std::string a = grant();
    std::string b = grant();
    Request *q = request_with({{"Cookie", "x=1; net_tok=" + a}});
    EXPECT_EQ(tok_forget(q), 1);
    EXPECT_EQ(tok_ok(q), 0);
    EXPECT_EQ(tok_forget(q), 0);
    free(q);
    EXPECT_TRUE(accepted({{"Cookie", "net_tok=" + b}}));
    EXPECT_STREQ(tok_clear_cookie(), "net_tok=; Path=/network; HttpOnly; SameSite=Strict; Max-Age=0");
    // An empty value never matches a forgotten entry.
    EXPECT_FALSE(accepted({{"Cookie", "net_tok="}}));
}

/* ---- the stored password ---- */

namespace {

const char OLD_PW[] = "old-secret-1";
const char NEW_PW[] = "new-secret-2";

void use_password_dir(const std::string &dir)
{
    snprintf(PASSWORD_PATH, sizeof PASSWORD_PATH, "%s/netpassword", dir.c_str());
}

// Which of the factory, old and new passwords open the page, as "F O N" of 1/0.
std::string who_opens(void)
{
    return std::to_string(guard_password_ok("6093")) + " " + std::to_string(guard_password_ok(OLD_PW)) +
           " " + std::to_string(guard_password_ok(NEW_PW));
}

} // namespace

TEST(GuardPassword, StoredRecordTakesThePlaceOfTheFactoryValue)
{
    unsetenv("BRINDLET_NET_PASSWORD");
    std::string dir = test_tmpdir();
    use_password_dir(dir);
    EXPECT_EQ(who_opens(), "1 0 0");
    EXPECT_EQ(guard_factory_password(), 1);
    EXPECT_EQ(guard_password_by_service(), 0);
    umask(0);
    ASSERT_EQ(guard_password_set(OLD_PW), 0);
    umask(022);
    EXPECT_EQ(who_opens(), "0 1 0");
    EXPECT_EQ(guard_factory_password(), 0);
    struct stat st;
    ASSERT_EQ(stat(PASSWORD_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "even under umask 0";
    std::string rec = read_file(PASSWORD_PATH);
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec.back(), '\n');
    EXPECT_EQ(pw_check(OLD_PW, rec.c_str()), 1);
    ASSERT_EQ(guard_password_set(NEW_PW), 0);
    EXPECT_EQ(who_opens(), "0 0 1");
    EXPECT_EQ(guard_password_ok(nullptr), 0);
    EXPECT_EQ(guard_password_ok(""), 0);

    // The service's variable wins over the record and cannot be replaced here.
    setenv("BRINDLET_NET_PASSWORD", OLD_PW, 1);
    EXPECT_EQ(who_opens(), "0 1 0");
    EXPECT_EQ(guard_password_by_service(), 1);
    EXPECT_EQ(guard_password_set("third-one-3"), -1);
    unsetenv("BRINDLET_NET_PASSWORD");
    EXPECT_EQ(who_opens(), "0 0 1");

    // A record that is there but not one refuses every password, the
    // factory value included; the service's variable still opens.
    std::string overlong(PW_RECORD_MAX + 10, 'a');
    struct {
        const char *name;
        const char *text;
    } damaged[] = {
        {"empty", ""},
        {"cut short", "pbkdf2-sha256$40000$00112233"},
        {"plain text", "new-secret-2\n"},
        {"longer than any record", overlong.c_str()},
    };
    for (auto &row : damaged) {
        SCOPED_TRACE(row.name);
        write_file(PASSWORD_PATH, row.text);
        EXPECT_EQ(who_opens(), "0 0 0");
        EXPECT_EQ(guard_factory_password(), 0);
        EXPECT_EQ(guard_password_unreadable(), 1);
        setenv("BRINDLET_NET_PASSWORD", OLD_PW, 1);
        EXPECT_EQ(who_opens(), "0 1 0");
        unsetenv("BRINDLET_NET_PASSWORD");
    }
    // A folder in its place cannot be read either; only no file at all
    // means the factory password.
    unlink(PASSWORD_PATH);
    ASSERT_EQ(mkdir(PASSWORD_PATH, 0700), 0);
    EXPECT_EQ(who_opens(), "0 0 0");
    rmdir(PASSWORD_PATH);
    EXPECT_EQ(who_opens(), "1 0 0");
    EXPECT_EQ(guard_password_unreadable(), 0);

    // A service variable holding the factory value sets no password: the
    // factory one stays in force until the page stores the unit's own,
    // which then wins over that variable.
    setenv("BRINDLET_NET_PASSWORD", "6093", 1);
    EXPECT_EQ(who_opens(), "1 0 0");
    EXPECT_EQ(guard_factory_password(), 1);
    EXPECT_EQ(guard_password_by_service(), 0);
    ASSERT_EQ(guard_password_set(NEW_PW), 0);
    EXPECT_EQ(who_opens(), "0 0 1");
    EXPECT_EQ(guard_factory_password(), 0);
    unsetenv("BRINDLET_NET_PASSWORD");
    EXPECT_EQ(guard_factory_value("6093"), 1);
    EXPECT_EQ(guard_factory_value("60930"), 0);
    EXPECT_EQ(guard_factory_value(nullptr), 0);
}

// A unit may lose power, or its disk fill, in the middle of a change: the
// password that was in force before stays in force, never none or a mix.
TEST(GuardPassword, ACutChangeLeavesTheOldPasswordWorking)
{
    SKIP_UNLESS_ROOT();
    unsetenv("BRINDLET_NET_PASSWORD");
    struct Row {
        const char *name;
        // Breaks the write in dir (inside a private mount namespace); "" or a reason it could not.
        std::function<std::string(const std::string &dir)> cut;
        int set_rc;       // what guard_password_set(NEW_PW) then returns; 1: not called
    };
    const Row rows[] = {
        {"power cut after the temporary file was half written",
         [](const std::string &dir) {
             write_file(dir + "/netpassword.tmp.4242.0", "pbkdf2-sha256$40000$0011");
             return std::string();
         },
         1},
        {"power cut before the rename, the new record whole beside the old",
         [](const std::string &dir) {
             char rec[PW_RECORD_MAX];
             if (pw_make(NEW_PW, rec, sizeof rec) != 0)
                 return std::string("!pw_make");
             write_file(dir + "/netpassword.tmp.4242.1", std::string(rec) + "\n");
             return std::string();
         },
         1},
        {"no space left for the new record",
         [](const std::string &dir) {
             int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
             char block[512];
             memset(block, 'f', sizeof block);
             while (write(fd, block, sizeof block) > 0) {
             }
             while (write(fd, block, 1) > 0) {
             }
             close(fd);
             return std::string();
         },
         -1},
        {"the rename fails (the record is busy as a mount point)",
         [](const std::string &dir) {
             std::string path = dir + "/netpassword";
             if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
                 return std::string("!mount: ") + strerror(errno);
             return std::string();
         },
         -1},
        {"the folder turned read-only",
         [](const std::string &dir) {
             if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                 return std::string("!mount: ") + strerror(errno);
             return std::string();
         },
         -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string got = in_private_ns({}, 0, [&] {
            std::string dir = test_tmpdir();
            if (mount("t", dir.c_str(), "tmpfs", 0, "size=16k") != 0)
                return std::string("!mount: ") + strerror(errno);
            use_password_dir(dir);
            if (guard_password_set(OLD_PW) != 0)
                return std::string("!set old");
            std::string why = row.cut(dir);
            if (!why.empty())
                return why;
            std::string s;
            if (row.set_rc != 1)
                s = "rc " + std::to_string(guard_password_set(NEW_PW)) + ", ";
            s += who_opens();
            // A failed write takes its temporary file away again.
            int temps = count_prefix(dir, "netpassword.tmp.");
            return s + ", temps " + std::to_string(temps);
        });
        std::string want = row.set_rc == 1 ? "0 1 0, temps 1"
                                           : "rc -1, 0 1 0, temps 0";
        EXPECT_EQ(got, want);
    }
}
