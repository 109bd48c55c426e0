// System readers: uptime, the wall clock and interface MAC addresses.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "sysinfo.h"
#include "testutil.h"
#include "text.h"

/* ---- system readers ---- */

TEST(Readers, UptimeFromTheRealSource)
{
    char buf[64];
    fmt_uptime(buf, sizeof buf);
    long d;
    int h, m;
    char tail;
    // The trailing %c would read a fourth item if anything followed the minutes, so a count of
    // exactly 3 also proves that the text ends there.
    ASSERT_EQ(sscanf(buf, "%ldd %2d:%2d%c", &d, &h, &m, &tail), 3) << buf;
    EXPECT_LT(h, 24);
    EXPECT_LT(m, 60);
    // Counted from the end because the number of days has no fixed width: in "1d 02:03" the colon
    // is at 8 - 3 = 5 and the space at 8 - 6 = 2.
    EXPECT_EQ(buf[strlen(buf) - 3], ':');
    EXPECT_EQ(buf[strlen(buf) - 6], ' ');
    // Room for three characters and the terminator. These come from the day part ("0d ", "12d",
    // "100"), so a minute passing between the two calls does not break the comparison.
    char small[4];
    fmt_uptime(small, sizeof small);
    EXPECT_EQ(strlen(small), 3u);
    EXPECT_EQ(std::string(small), std::string(buf).substr(0, 3));
}

TEST(Readers, UptimeFormatting)
{
    SKIP_UNLESS_ROOT();
    std::string dir = test_tmpdir();
    struct Row {
        const char *name;
        const char *text; // null: no /proc at all
        const char *out;
    };
    // The first row adds up as 86400 + 2 * 3600 + 3 * 60 + 4.55 = 93784.55. Fractions and
    // left-over seconds are dropped, not rounded, so 86399.99 stays at 23:59. A readable file
    // without a number counts as zero; only a missing source gives "?".
    const Row rows[] = {
        {"1 day 2 h 3 min 4.55 s", "93784.55 180000.12\n", "1d 02:03"},
        {"under a minute", "59.99 1.00\n", "0d 00:00"},
        {"100 days and 5 s", "8640005.00 9.00\n", "100d 00:00"},
        {"just under a day", "86399.99 0\n", "0d 23:59"},
        {"empty file", "", "0d 00:00"},
        {"no number", "abc\n", "0d 00:00"},
        {"source missing", nullptr, "?"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Overlay> ov;
        if (row.text) {
            // Each row rewrites the same file before its own namespace is entered, so no row sees
            // the text of the one before.
            write_file(dir + "/uptime", row.text);
            ov.push_back({dir + "/uptime", "/proc/uptime"});
        } else {
            ov.push_back({"", "/proc"});
        }
        std::string got = in_private_ns(ov, 0, [] {
            char buf[64];
            fmt_uptime(buf, sizeof buf);
            return std::string(buf);
        });
        EXPECT_EQ(got, row.out);
    }
}

TEST(Readers, UtcNow)
{
    char buf[64];
    // The clock is read before and after the call, so the printed time must lie between the two
    // however slowly the test runs.
    time_t t0 = time(nullptr);
    utc_now(buf, sizeof buf);
    time_t t1 = time(nullptr);
    // 10 for the date, 8 for the time, 3 for the zone and 2 spaces make 23.
    ASSERT_EQ(strlen(buf), 23u) << buf;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    char zone[8] = "";
    ASSERT_EQ(sscanf(buf, "%4d-%2d-%2d %2d:%2d:%2d %7s", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                     &tm.tm_hour, &tm.tm_min, &tm.tm_sec, zone),
              7);
    EXPECT_STREQ(zone, "UTC");
    EXPECT_EQ(buf[4], '-');
    EXPECT_EQ(buf[13], ':');
    // struct tm counts years from 1900 and months from 0. timegm then reads the fields as UTC,
    // where mktime would apply the local time zone.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    time_t t = timegm(&tm);
    EXPECT_GE(t, t0);
    EXPECT_LE(t, t1);
}

// The addresses come from the kernel over netlink, as "address/prefix";
// a name the kernel does not list is absent, not an empty interface.
TEST(Readers, IfaceAddrs)
{
    struct Row {
        const char *name;
        const char *iface;
        int present;
        const char *addr; // one address it must list, or null
    };
    const Row rows[] = {
        {"loopback, IPv4", "lo", 1, "127.0.0.1/8"},
        {"no such interface", "brindlet-nope0", 0, nullptr},
        {"a name's prefix is not the name", "l", 0, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        IfaceAddrs a;
        // The call succeeds for an unknown name as well; absence is told through present alone.
        ASSERT_EQ(iface_addrs(row.iface, &a), 0);
        EXPECT_EQ(a.present, row.present);
        int found = 0;
        for (int i = 0; i < a.n; i++)
            found |= row.addr && std::string(a.addr[i]) == row.addr;
        // Rows without an address to look for never set found, so both sides are 0 there.
        EXPECT_EQ(found, row.addr != nullptr);
        if (!row.present) {
            EXPECT_EQ(a.n, 0);
        }
    }
}

TEST(Readers, IfaceMac)
{
    SKIP_UNLESS_ROOT();
    char out[32];
    // Every network namespace has a loopback device with a zero address.
    EXPECT_EQ(iface_mac("lo", out, sizeof out), out);
    EXPECT_STREQ(out, "00:00:00:00:00:00");
    // A size of 6 leaves five characters and the terminator.
    EXPECT_STREQ(iface_mac("lo", out, 6), "00:00");
    EXPECT_STREQ(iface_mac("brindlet-nope0", out, sizeof out), "?");

    std::string dir = test_tmpdir();
    struct Row {
        const char *name;
        const char *text;
        const char *out;
    };
    const Row rows[] = {
        {"line feed cut", "00:14:2d:0a:bb:0c\n", "00:14:2d:0a:bb:0c"},
        {"kept as the kernel gives it", "00:14:2D:0A:BB:0C", "00:14:2D:0A:BB:0C"},
        {"only the first line", "aa\nbb\n", "aa"},
        {"empty file", "", "?"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        write_file(dir + "/address", row.text);
        std::string got = in_private_ns({{dir + "/address", "/sys/class/net/lo/address"}}, 0, [] {
            // The buffer lives only inside the lambda, so its text is copied into a string before
            // returning.
            char o[32];
            return std::string(iface_mac("lo", o, sizeof o));
        });
        EXPECT_EQ(got, row.out);
    }
}
