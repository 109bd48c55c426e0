// Guards of the settings pages: the same-site rule over Origin, Referer
// and Host, and the password brake's waits, reset and bounded table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "guard.h"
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

TEST(GuardBrake, WaitsDoubleToFiveMinutesAndASuccessClears)
{
    clock_skew(0);
    const char *a = "10.1.0.1";
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(guard_failed(a), 0) << i;
    EXPECT_EQ(guard_wait(a), 0);
    // The fifth wrong password in a row starts the waits.
    int expect[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
    long t = 0;
    for (int w : expect) {
        SCOPED_TRACE(w);
        EXPECT_EQ(guard_failed(a), w);
        EXPECT_EQ(guard_wait(a), w);
        EXPECT_EQ(guard_wait("10.1.0.2"), 0);
        t += w;
        clock_skew(t - 1);
        EXPECT_EQ(guard_wait(a), 1);
        clock_skew(t);
        EXPECT_EQ(guard_wait(a), 0);
    }
    guard_passed(a);
    EXPECT_EQ(guard_wait(a), 0);
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(guard_failed(a), 0) << i;
    EXPECT_EQ(guard_failed(a), 1);
    // An hour without a wrong password and the address starts afresh.
    clock_skew(t + 3600);
    EXPECT_EQ(guard_wait(a), 0);
    EXPECT_EQ(guard_failed(a), 0);
    guard_passed(a);
    clock_skew(0);
}

TEST(GuardBrake, TableKeepsTheNewestAddresses)
{
    clock_skew(0);
    // Five failures each for 256 addresses fill the table; one second
    // between addresses orders them by age.
    for (int i = 0; i < 256; i++) {
        clock_skew(i);
        std::string a = "10.2." + std::to_string(i / 200) + "." + std::to_string(i % 200);
        for (int k = 0; k < 5; k++)
            guard_failed(a.c_str());
    }
    clock_skew(256);
    // A 257th address pushes out the oldest one only.
    for (int k = 0; k < 5; k++)
        guard_failed("10.3.0.1");
    EXPECT_EQ(guard_wait("10.3.0.1"), 1);
    EXPECT_EQ(guard_failed("10.2.0.1"), 2);
    EXPECT_EQ(guard_failed("10.2.0.0"), 0);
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
