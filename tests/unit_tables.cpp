// The lease file and the ARP table, and the liveness probe.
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

#include "runner.h"
#include "tables.h"
#include "testutil.h"
#include "text.h"

/* ---- lease file and ARP table ---- */

TEST(Tables, LeaseLines)
{
    // A row gives the file's text, the limit passed to the parser and the leases expected back.
    // The expected fields are in a different order from the file, where a line runs expiry, MAC,
    // address, host name, client ID.
    struct Row {
        const char *name;
        std::string text;
        int max;
        std::vector<std::vector<std::string>> out; // ip, mac, hostname, expires
    };
    // 1714568820 is 13:07:00 UTC on 1 May 2024, and the second line's expiry is 60 seconds later,
    // hence 13:08. The mixed-case MAC must come back as written.
    const std::string l1 = "1714568820 AA:bb:CC:dd:ee:01 192.168.128.100 press-12 01:aa:bb:cc:dd:ee:01\n";
    const std::vector<std::string> r1 = {"192.168.128.100", "AA:bb:CC:dd:ee:01", "press-12",
                                         "2024-05-01 13:07 UTC"};
    const std::string l2 = "1714568880 aa:bb:cc:dd:ee:02 192.168.128.101 * *\n";
    const std::vector<std::string> r2 = {"192.168.128.101", "aa:bb:cc:dd:ee:02", "*",
                                         "2024-05-01 13:08 UTC"};
    const std::string longname(200, 'h');
    // A line needs four fields; the client ID may be missing. An expiry is read as far as its
    // digits go, so "120x" is 120 seconds and "abc" is 0. Fields have a fixed width and the rest
    // of a long one is read as the next field: of 70 m's, 63 become the MAC, the other 7 the
    // address, and the real address ends up as the host name.
    const Row rows[] = {
        {"two lines", l1 + l2, 128, {r1, r2}},
        {"three fields skipped, later lines read", "1 aa:bb 192.168.128.9\n" + l1 + "garbage\n" + l2, 128,
         {r1, r2}},
        {"runs of line ends", "\n\n" + l1 + "\n\n\n" + l2 + "\n", 128, {r1, r2}},
        {"last line without a line end", l1 + l2.substr(0, l2.size() - 1), 128, {r1, r2}},
        {"blanks and tabs between fields", " 1714568820\t AA:bb:CC:dd:ee:01  192.168.128.100\tpress-12\n",
         128, {r1}},
        {"max stops early", l1 + l2, 1, {r1}},
        {"max 0", l1, 0, {}},
        {"max negative", l1, -3, {}},
        {"empty text", "", 128, {}},
        {"expiry 0", "0 m 1.2.3.4 h\n", 128, {{"1.2.3.4", "m", "h", "1970-01-01 00:00 UTC"}}},
        {"expiry not a number", "abc m 1.2.3.4 h\n", 128, {{"1.2.3.4", "m", "h", "1970-01-01 00:00 UTC"}}},
        {"expiry with trailing junk", "120x m 1.2.3.4 h\n", 128, {{"1.2.3.4", "m", "h", "1970-01-01 00:02 UTC"}}},
        {"long host name split at 127", "0 m 1.2.3.4 " + longname + "\n", 128,
         {{"1.2.3.4", "m", longname.substr(0, 127), "1970-01-01 00:00 UTC"}}},
        {"long field spills into the next", "0 " + std::string(70, 'm') + " 1.2.3.4\n", 128,
         {{"mmmmmmm", std::string(63, 'm'), "1.2.3.4", "1970-01-01 00:00 UTC"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        char *text = guarded_copy(row.text);
        // Most rows pass a limit of 128 although only four records exist here, so a new row must
        // not hold more than four valid leases unless this array grows.
        Lease out[4];
        memset(out, 0, sizeof out);
        int n = parse_leases(text, out, row.max);
        // This has to stop the test on a mismatch, since the loop below indexes the expected rows
        // by n.
        ASSERT_EQ(n, (int)row.out.size());
        for (int i = 0; i < n; i++) {
            EXPECT_STREQ(out[i].ip, row.out[i][0].c_str());
            EXPECT_STREQ(out[i].mac, row.out[i][1].c_str());
            EXPECT_STREQ(out[i].hostname, row.out[i][2].c_str());
            EXPECT_STREQ(out[i].expires, row.out[i][3].c_str());
        }
    }
}

TEST(Tables, LeaseFile)
{
    std::string dir = test_tmpdir();
    std::string path_s = dir + "/dnsmasq.leases";
    const char *leases = path_s.c_str();
    static Lease out[256];

    // No file: an empty table.
    EXPECT_EQ(read_leases(leases, out, 128), 0);

    // 200 lines with room for 128: the first 128 in file order.
    std::string text;
    // Line i carries address 10.0.0.i and host name h + i, so the position of a record in the
    // result shows which line it came from.
    for (int i = 0; i < 200; i++)
        text += std::to_string(1714568820 + 60 * i) + " aa:bb:cc:dd:" + std::to_string(10 + i / 100) +
                ":" + std::to_string(10 + i % 100) + " 10.0.0." + std::to_string(i) + " h" +
                std::to_string(i) + " *\n";
    write_file(leases, text);
    ASSERT_EQ(read_leases(leases, out, 128), 128);
    EXPECT_STREQ(out[0].ip, "10.0.0.0");
    EXPECT_STREQ(out[127].ip, "10.0.0.127");
    EXPECT_STREQ(out[127].hostname, "h127");
    // The same file with a larger limit gives all 200, so the 128 above came from the caller's
    // limit and not from the file reader.
    EXPECT_EQ(read_leases(leases, out, 256), 200);

    // A file of 25 KiB (long client IDs on every line, as dnsmasq writes
    // them) is read whole: the oldest lease, last in the file, is there.
    std::string big;
    // Each line is about 550 bytes, so some 47 lines pass 25 KiB. The MACs end in 10 to 56 and
    // none of them equals the one looked up below.
    for (int i = 0; big.size() < 25 * 1024; i++)
        big += "1714568820 aa:bb:cc:00:00:" + std::to_string(10 + i) + " 10.0.1." + std::to_string(i) +
               " guest" + std::to_string(i) + " ff:" + std::string(500, 'c') + "\n";
    write_file(leases, big + "1714568820 02:bd:00:00:00:01 10.0.0.185 unit001 01:02:bd:00:00:00:01\n");
    char ip[64] = "";
    // The file has this MAC in lower case; the lookup has to match it regardless of case.
    EXPECT_EQ(lease_ip_of(leases, "02:BD:00:00:00:01", ip, sizeof ip), 1);
    EXPECT_STREQ(ip, "10.0.0.185");

    // Beyond its bound a file is read as far as the bound: a line that
    // starts after it is never seen, the ones before are.
    std::string first = "0 m 10.0.0.1 one ";
    // The padding brings this line to 2048 * 256 + 10 bytes with its line end. After the 19 bytes
    // of the line before it, the third line starts at offset 524317, past 2048 * 256 = 524288. The
    // cut falls in the padding, a fifth field that is not kept, so the second lease is still
    // complete.
    first += std::string(2048 * 256 + 10 - first.size() - 1, 'p') + "\n";
    write_file(leases, "0 m 10.0.0.3 three\n" + first + "0 m 10.0.0.2 two\n");
    ASSERT_EQ(read_leases(leases, out, 128), 2);
    EXPECT_STREQ(out[0].hostname, "three");
    EXPECT_STREQ(out[1].hostname, "one");
}

TEST(Tables, LeaseOfAMac)
{
    std::string dir = test_tmpdir();
    std::string path_s = dir + "/dnsmasq.leases";
    const char *leases = path_s.c_str();
    const char *mac = "00:14:2d:0a:bb:0c";
    // The marker text shows that a failed lookup leaves the caller's buffer alone.
    char out[64] = "untouched";

    EXPECT_EQ(lease_ip_of(leases, mac, out, sizeof out), 0); // no lease file
    EXPECT_STREQ(out, "untouched");

    // Two lines carry the wanted MAC, in different case. The first in the file wins, so .142 is
    // expected and not .150.
    write_file(leases, "1 aa:aa:aa:aa:aa:aa 192.168.128.100 other *\n"
                           "1 00:14:2D:0A:BB:0C 192.168.128.142 unit *\n"
                           "1 00:14:2d:0a:bb:0c 192.168.128.150 unit-again *\n");
    EXPECT_EQ(lease_ip_of(leases, mac, out, sizeof out), 1);
    EXPECT_STREQ(out, "192.168.128.142");
    // An address that does not fit is cut to seven characters and a terminator, and the lookup
    // still reports success.
    char small[8];
    EXPECT_EQ(lease_ip_of(leases, mac, small, sizeof small), 1);
    EXPECT_STREQ(small, "192.168");

    mac = "00:14:2d:0a:bb:0d";
    // The buffer holds an address from the lookup above, so the marker is put back before the next
    // failing one.
    strcpy(out, "untouched");
    EXPECT_EQ(lease_ip_of(leases, mac, out, sizeof out), 0);
    EXPECT_STREQ(out, "untouched");
}

// The parser drops the first line whatever it holds, so a fixture without this heading would lose
// its first entry.
static const char ARP_HEAD[] = "IP address       HW type     Flags       HW address            Mask     Device\n";

TEST(Tables, ArpLines)
{
    struct Row {
        const char *name;
        std::string text;
        int max;
        std::vector<std::vector<std::string>> out; // ip, mac, dev, state
    };
    // The state hangs on bit 0x2 of the flags, the kernel's mark for a completed entry: 0x6
    // contains it and gives "yes", 0x4 and 0x0 do not and give "stale". The last flag row has no
    // 0x prefix and must still be read as 2. A row needs all six columns, so one without a device
    // is passed over.
    const Row rows[] = {
        {"flag bits",
         std::string(ARP_HEAD) + "10.0.0.1 0x1 0x2 aa:00:00:00:00:01 * eth0\n"
                                 "10.0.0.2 0x1 0x6 aa:00:00:00:00:02 * eth0\n"
                                 "10.0.0.3 0x1 0x0 00:00:00:00:00:00 * eth0\n"
                                 "10.0.0.4 0x1 0x4 aa:00:00:00:00:04 * mv-long-name\n"
                                 "10.0.0.5 0x1 2 aa:00:00:00:00:05 * eth1\n",
         128,
         {{"10.0.0.1", "aa:00:00:00:00:01", "eth0", "yes"},
          {"10.0.0.2", "aa:00:00:00:00:02", "eth0", "yes"},
          {"10.0.0.3", "00:00:00:00:00:00", "eth0", "stale"},
          {"10.0.0.4", "aa:00:00:00:00:04", "mv-long-name", "stale"},
          {"10.0.0.5", "aa:00:00:00:00:05", "eth1", "yes"}}},
        {"header alone", ARP_HEAD, 128, {}},
        {"header is skipped even when it scans",
         "10.9.9.9 0x1 0x2 aa:aa:aa:aa:aa:aa * eth9\n10.0.0.1 0x1 0x2 aa:00:00:00:00:01 * eth0\n", 128,
         {{"10.0.0.1", "aa:00:00:00:00:01", "eth0", "yes"}}},
        {"short rows skipped",
         std::string(ARP_HEAD) + "10.0.0.1 0x1 0x2 aa:00:00:00:00:01 *\n\n10.0.0.2 0x1 0x2 m * eth0\n", 128,
         {{"10.0.0.2", "m", "eth0", "yes"}}},
        {"max stops early",
         std::string(ARP_HEAD) + "10.0.0.1 0x1 0x2 m1 * e\n10.0.0.2 0x1 0x2 m2 * e\n", 1,
         {{"10.0.0.1", "m1", "e", "yes"}}},
        {"max 0", std::string(ARP_HEAD) + "10.0.0.1 0x1 0x2 m1 * e\n", 0, {}},
        {"empty text", "", 128, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        char *text = guarded_copy(row.text);
        // Eight records against a limit of 128 in most rows; the longest fixture yields five, and
        // a longer one needs a larger array.
        ArpEntry out[8];
        memset(out, 0, sizeof out);
        int n = parse_arp(text, out, row.max);
        ASSERT_EQ(n, (int)row.out.size());
        for (int i = 0; i < n; i++) {
            EXPECT_STREQ(out[i].ip, row.out[i][0].c_str());
            EXPECT_STREQ(out[i].mac, row.out[i][1].c_str());
            EXPECT_STREQ(out[i].dev, row.out[i][2].c_str());
            EXPECT_STREQ(out[i].state, row.out[i][3].c_str());
        }
    }
}

// UDP datagrams this network namespace has sent, from the kernel's
// counters (through the thread's own view, which no fixture covers).
static long udp_sent(void)
{
    // The kernel writes two lines that start with "Udp: ", first the column names and then the
    // values. The value is found by its column's position, so the function does not depend on how
    // many columns there are.
    std::string snmp = read_file("/proc/thread-self/net/snmp");
    size_t h = snmp.find("Udp: ");
    // If the first line is missing, v takes over npos from h, so the single test below covers
    // both. The -1 then shows up in the caller's text and fails its comparison.
    size_t v = h == std::string::npos ? h : snmp.find("Udp: ", h + 5);
    if (v == std::string::npos)
        return -1;
    std::string head = snmp.substr(h, snmp.find('\n', h) - h);
    std::string vals = snmp.substr(v, snmp.find('\n', v) - v);
    size_t col = 0;
    // The spaces before the name give its column. For "Udp: InDatagrams NoPorts InErrors
    // OutDatagrams" that is 4, and the loop below steps past four spaces in the values line to
    // land on the matching number.
    for (size_t i = 0; i < head.find("OutDatagrams"); i++)
        col += head[i] == ' ';
    size_t pos = 0;
    for (size_t i = 0; i < col; i++)
        pos = vals.find(' ', pos) + 1;
    // atol stops at the space after the number, so the value need not be cut out first.
    return atol(vals.c_str() + pos);
}

// Inside a private network namespace: a veth pair with 10.77.0.1/24 on d0,
// so the probe's datagrams never leave this test.
static std::string probe_net(void)
{
    // The pair must exist before it can be given an address or brought up, and a veth end has a
    // carrier only while both ends are up. The first command that fails skips the rest. Success
    // returns an empty string, so callers can append to the result or test it with empty().
    if (run_cmd(5000, "ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1", nullptr) != 0 ||
        run_cmd(5000, "ip", "addr", "add", "10.77.0.1/24", "dev", "d0", nullptr) != 0 ||
        run_cmd(5000, "ip", "link", "set", "d1", "up", nullptr) != 0 ||
        run_cmd(5000, "ip", "link", "set", "d0", "up", nullptr) != 0)
        return "!ip";
    return "";
}

TEST(Tables, ArpFromTheKernelPathAndProbe)
{
    SKIP_UNLESS_ROOT();
    // The kernel's per-namespace files under /proc/net cannot be covered
    // one by one, so a folder holding the fixture covers the whole of it.
    std::string dir = test_tmpdir();
    // The three entries differ in one point each: complete with a real MAC, complete with a zero
    // MAC, and a real MAC without the complete flag. Only the first counts as alive.
    write_file(dir + "/arp", std::string(ARP_HEAD) +
                                 "10.77.0.5        0x1         0x2         02:00:00:00:00:05     *        d0\n"
                                 "10.77.0.6        0x1         0x2         00:00:00:00:00:00     *        d0\n"
                                 "10.77.0.7        0x1         0x0         02:00:00:00:00:07     *        d0\n");
    // The findings are gathered into one string because the lambda hands back only a string; the
    // comparison is made outside the namespace.
    std::string got = in_private_ns({{dir, "/proc/self/net"}}, 1, [] {
        std::string s = probe_net();
        if (!s.empty())
            return s;
        ArpEntry rows[128];
        s = std::to_string(read_arp(rows, 128)) + " " + rows[0].ip + " " + rows[2].state;
        s += " alive=" + std::to_string(probe_alive("10.77.0.5"));
        s += " sent=" + std::to_string(udp_sent());
        // Neither a zero address nor an incomplete entry counts, however
        // often the probe asks.
        s += " zero-mac=" + std::to_string(probe_alive("10.77.0.6"));
        s += " incomplete=" + std::to_string(probe_alive("10.77.0.7"));
        s += " sent=" + std::to_string(udp_sent());
        return s;
    });
    // The counter is cumulative: 1 datagram for the probe that succeeds at once, then 12 more over
    // the two that fail, which makes 13. A change in how often the probe asks changes these
    // numbers.
    EXPECT_EQ(got, "3 10.77.0.5 stale alive=1 sent=1 zero-mac=0 incomplete=0 sent=13");
}

TEST(Tables, ProbeRefusesTextThatIsNotDottedIpv4)
{
    SKIP_UNLESS_ROOT();
    std::string got = in_private_ns({}, 1, [] {
        std::string s = probe_net();
        // Near misses as well as plain nonsense: an octet above 255, three parts only, IPv6, a
        // trailing space and a trailing letter. Each must be refused before anything is sent.
        const char *bad[] = {"192.168.128.300", "abc", "", "10.77.0", "::1", "10.77.0.5 ", "010.77.0.5x"};
        for (const char *ip : bad)
            s += std::to_string(probe_alive(ip));
        // Seven refusals give seven zeros. If the network setup failed, its "!ip" would stand in
        // front and the comparison would fail too.
        return s + " sent=" + std::to_string(udp_sent());
    });
    EXPECT_EQ(got, "0000000 sent=0");
}
