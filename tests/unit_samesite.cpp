// The same-site rule of the settings forms: Origin, else Referer, against
// Host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "request.h"
#include "samesite.h"
#include "testutil.h"

// Builds a request that carries just the given headers, asks samesite_ok about it and frees it
// before returning, so no row leaves anything behind for the next.
static int same_site(const Headers &hs)
{
    Request *q = request_with(hs);
    int ok = samesite_ok(q);
    free(q);
    return ok;
}

// A request with neither Origin nor Referer is accepted, even without Host. Once Origin is present
// it decides alone: "null" is refused although the Referer beside it would match, and an empty
// Origin is refused too, not treated as absent.
TEST(GuardSameSite, OriginThenRefererAgainstHost)
{
    struct {
        const char *name;
        Headers hs;
        // 1 means the request is accepted, 0 that it is refused.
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
