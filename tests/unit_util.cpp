// Support library: string builder, output, command runner, form codecs,
// system readers, lease and ARP tables, CRC.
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

#include "config.h"
#include "plate.h"
#include "testutil.h"
#include "util.h"

namespace {

std::string sb_text(const StrBuf &sb)
{
    return sb.data ? std::string(sb.data, sb.len) : std::string();
}

std::string script(const std::string &dir, const char *name, const std::string &body)
{
    std::string path = dir + "/" + name;
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
}

} // namespace

/* ---- string builder ---- */

TEST(StrBuf, CapacityDoublesFrom256)
{
    struct Row {
        const char *name;
        bool fresh;                  // sb_init first, else a zeroed record
        std::vector<size_t> appends; // sizes appended one after another
        size_t cap;
    };
    const Row rows[] = {
        {"255 bytes fit the first block", true, {255}, 256},
        {"the 256th byte doubles it", true, {255, 1}, 512},
        {"300 bytes at once", true, {300}, 512},
        {"1000 bytes at once", true, {1000}, 1024},
        {"exactly 1023 then 1", true, {1023, 1}, 2048},
        {"zeroed record gets 256", false, {10}, 256},
        {"zeroed record, large first append", false, {700}, 1024},
        {"many small appends", true, {100, 100, 100, 100, 100}, 512},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        StrBuf sb;
        memset(&sb, 0, sizeof sb);
        if (row.fresh)
            sb_init(&sb);
        std::string expect;
        char c = 'a';
        for (size_t n : row.appends) {
            std::string chunk(n, c++);
            sb_catn(&sb, chunk.data(), chunk.size());
            expect += chunk;
        }
        EXPECT_EQ(sb.cap, row.cap);
        EXPECT_EQ(sb_text(sb), expect);
        EXPECT_EQ(sb.data[sb.len], '\0');
        sb_free(&sb);
    }
}

TEST(StrBuf, FreeZeroesAndTheRecordIsReusable)
{
    StrBuf sb;
    sb_init(&sb);
    sb_cat(&sb, "hello");
    sb_free(&sb);
    EXPECT_EQ(sb.data, nullptr);
    EXPECT_EQ(sb.len, 0u);
    EXPECT_EQ(sb.cap, 0u);
    sb_free(&sb); // releasing nothing is harmless
    sb_cat(&sb, "0123456789");
    EXPECT_EQ(sb.cap, 256u);
    EXPECT_EQ(sb_text(sb), "0123456789");
    EXPECT_EQ(sb.data[10], '\0');
    sb_free(&sb);
}

TEST(StrBuf, RawBytesWithNulsAreKept)
{
    StrBuf sb;
    sb_init(&sb);
    const char raw[] = {'a', '\0', 'b', '\0', '\0', 'c'};
    sb_catn(&sb, raw, sizeof raw);
    sb_catn(&sb, raw, 0);
    EXPECT_EQ(sb.len, sizeof raw);
    EXPECT_EQ(memcmp(sb.data, raw, sizeof raw), 0);
    EXPECT_EQ(sb.data[sb.len], '\0');
    sb_free(&sb);
}

TEST(StrBuf, FormattedAppend)
{
    StrBuf sb;
    sb_init(&sb);
    sb_cat(&sb, "x=");
    sb_catf(&sb, "%d/%s/%05.1f", 42, "abc", 3.14159);
    EXPECT_EQ(sb_text(sb), "x=42/abc/003.1");
    // An empty result appends nothing and keeps the terminator.
    sb_catf(&sb, "%s", "");
    EXPECT_EQ(sb.len, 14u);
    EXPECT_EQ(sb.data[sb.len], '\0');
    // A result larger than the block grows it, with no cut.
    std::string big(5000, 'q');
    sb_catf(&sb, "[%s]", big.c_str());
    EXPECT_EQ(sb_text(sb), "x=42/abc/003.1[" + big + "]");
    EXPECT_EQ(sb.cap, 8192u);
    sb_free(&sb);

    StrBuf z;
    memset(&z, 0, sizeof z);
    sb_catf(&z, "%u", 7u);
    EXPECT_EQ(sb_text(z), "7");
    EXPECT_EQ(z.cap, 256u);
    sb_free(&z);
}

TEST(StrBuf, HtmlEscape)
{
    struct Row {
        const char *name;
        const char *in;
        const char *out;
    };
    const Row rows[] = {
        {"the three escaped bytes", "a<b>&c", "a&lt;b&gt;&amp;c"},
        {"quotes pass", "\"it's\"", "\"it's\""},
        {"already escaped text is escaped again", "&amp;", "&amp;amp;"},
        {"only specials", "<<&>>", "&lt;&lt;&amp;&gt;&gt;"},
        {"UTF-8 passes", "\xC3\xA9<", "\xC3\xA9&lt;"},
        {"empty", "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        StrBuf sb;
        sb_init(&sb);
        sb_cat(&sb, "[");
        sb_cat_esc(&sb, row.in);
        EXPECT_EQ(sb_text(sb), std::string("[") + row.out);
        sb_free(&sb);
    }
    // An empty text on a zeroed record allocates nothing.
    StrBuf z;
    memset(&z, 0, sizeof z);
    sb_cat_esc(&z, "");
    EXPECT_EQ(z.data, nullptr);
    EXPECT_EQ(z.cap, 0u);
}

/* ---- output ---- */

TEST(WriteAll, NothingToWriteTouchesNoDescriptor)
{
    // A write on -1 would fail, so 0 here means no write was made.
    EXPECT_EQ(write_all(-1, "x", 0), 0);
}

TEST(WriteAll, WholeBufferArrives)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7);
    std::string got;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(sv[0]);
        _exit(write_all(sv[1], data.data(), data.size()) == 0 ? 0 : 1);
    }
    close(sv[1]);
    got = read_to_end(sv[0]);
    close(sv[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(got, data);
}

TEST(WriteAll, PeerGoneFailsWithoutEndingTheProcess)
{
    signal(SIGPIPE, SIG_IGN); // as the daemon does at start
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    EXPECT_EQ(write_all(sv[0], "hello", 5), -1);
    close(sv[0]);
}

TEST(Lc, AsciiLettersOnly)
{
    struct Row {
        const char *in;
        const char *out;
    };
    const Row rows[] = {
        {"Press-12", "press-12"},
        {"AZ@[`{az", "az@[`{az"},
        {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
        {"UNIT7.LOCAL", "unit7.local"},
        {"", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        std::string s = row.in;
        lc(&s[0]);
        EXPECT_EQ(s, row.out);
    }
}

/* ---- command runner ---- */

TEST(RunCapture, ExitCodesAndOutput)
{
    std::string dir = test_tmpdir();
    struct Row {
        const char *name;
        std::vector<std::string> argv;
        int rc;
        std::string out; // appended after the "pre:" already in the buffer
    };
    write_file(dir + "/plain", "x");
    // The test's own standard input becomes a pipe that never ends, so a
    // child that inherited it instead of /dev/null would show it or hang.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    int saved_in = dup(0);
    dup2(in[0], 0);
    const Row rows[] = {
        {"silent success", {script(dir, "quiet", "exit 0\n")}, 0, ""},
        {"status 3 keeps its output", {script(dir, "three", "printf 'some output'\nexit 3\n")}, 3,
         "some output"},
        {"found along PATH", {"sh", "-c", "printf 'a\\0b'; exit 4"}, 4, std::string("a\0b", 3)},
        {"argv passed as is", {"printf", "%s|", "two words", "*", "$HOME"}, 0, "two words|*|$HOME|"},
        {"program not found", {"brindlet-no-such-program"}, 127, ""},
        {"not executable", {dir + "/plain"}, 127, ""},
        {"killed by a signal of its own", {script(dir, "crash", "printf x\nkill -KILL $$\n")}, -1, "x"},
        {"stdout closed, ends later", {script(dir, "closes", "printf early\nexec >&-\nsleep 0.3\nexit 5\n")},
         5, "early"},
        {"standard input is /dev/null", {"readlink", "/proc/self/fd/0"}, 0, "/dev/null\n"},
        {"standard input gives end of file", {"cat"}, 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<char *> argv;
        for (const std::string &a : row.argv)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        StrBuf out;
        sb_init(&out);
        sb_cat(&out, "pre:");
        EXPECT_EQ(run_capture(argv.data(), 5000, &out), row.rc);
        EXPECT_EQ(sb_text(out), "pre:" + row.out);
        sb_free(&out);
    }
    dup2(saved_in, 0);
    close(saved_in);
    close(in[0]);
    close(in[1]);
}

TEST(RunCapture, WithoutBufferOutputIsDiscarded)
{
    // Output goes to /dev/null, so a large amount cannot block the child.
    char *argv[] = {(char *)"sh", (char *)"-c", (char *)"seq 1 200000; exit 6", nullptr};
    EXPECT_EQ(run_capture(argv, 10000, nullptr), 6);
    char *missing[] = {(char *)"brindlet-no-such-program", nullptr};
    EXPECT_EQ(run_capture(missing, 5000, nullptr), 127);
}

TEST(RunCapture, LargeOutputCapturedInFull)
{
    std::string expect;
    for (int i = 1; i <= 100000; i++)
        expect += std::to_string(i) + "\n";
    ASSERT_GT(expect.size(), 500000u);
    char *argv[] = {(char *)"seq", (char *)"1", (char *)"100000", nullptr};
    StrBuf out;
    sb_init(&out);
    EXPECT_EQ(run_capture(argv, 20000, &out), 0);
    EXPECT_EQ(out.len, expect.size());
    EXPECT_TRUE(sb_text(out) == expect);
    sb_free(&out);
}

TEST(RunCapture, HangingProgramIsKilledAndItsOutputKept)
{
    std::string dir = test_tmpdir();
    std::string pidfile = dir + "/pid";
    // exec keeps the PID: the program that hangs is the one the runner started.
    std::string prog = script(dir, "hang", "echo $$ > \"$1\"\nprintf partial\nexec sleep 1000\n");
    char *argv[] = {const_cast<char *>(prog.c_str()), const_cast<char *>(pidfile.c_str()), nullptr};
    const int timeout = 300;
    StrBuf out;
    sb_init(&out);
    long t0 = now_ms();
    int rc = run_capture(argv, timeout, &out);
    long took = now_ms() - t0;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(sb_text(out), "partial");
    // Capture waits out one time-out, the wait for the child another.
    EXPECT_GE(took, 2 * timeout - 10);
    pid_t pid = (pid_t)atoi(read_file(pidfile).c_str());
    ASSERT_GT(pid, 0);
    // Killed and reaped: not even a zombie is left to signal.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    sb_free(&out);

    // The same without capture: killed after one time-out.
    unlink(pidfile.c_str());
    EXPECT_EQ(run_cmd(timeout, prog.c_str(), pidfile.c_str(), nullptr), -1);
    pid = (pid_t)atoi(read_file(pidfile).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), -1);
}

TEST(RunCmd, PassesAtMost23Strings)
{
    std::string dir = test_tmpdir();
    std::string p = script(dir, "args", "out=$1\nshift\necho \"$# $*\" > \"$out\"\nexit 7\n");
    std::string f = dir + "/seen";
    const char *o = f.c_str();
    const char *s = p.c_str();

    // 25 strings: the program, the output file and a1..a23.
    EXPECT_EQ(run_cmd(5000, s, o, "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10", "a11",
                      "a12", "a13", "a14", "a15", "a16", "a17", "a18", "a19", "a20", "a21", "a22",
                      "a23", nullptr),
              7);
    EXPECT_EQ(read_file(f), "21 a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 a13 a14 a15 a16 a17 a18 a19 "
                            "a20 a21\n");
    // Exactly 23 with the null after them.
    EXPECT_EQ(run_cmd(5000, s, o, "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10", "a11",
                      "a12", "a13", "a14", "a15", "a16", "a17", "a18", "a19", "a20", "a21", nullptr),
              7);
    EXPECT_EQ(read_file(f), "21 a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 a13 a14 a15 a16 a17 a18 a19 "
                            "a20 a21\n");
    EXPECT_EQ(run_cmd(5000, s, o, "only", nullptr), 7);
    EXPECT_EQ(read_file(f), "1 only\n");
    EXPECT_EQ(run_cmd(5000, "sh", "-c", "exit 0", nullptr), 0);
    EXPECT_EQ(run_cmd(5000, "brindlet-no-such-program", nullptr), 127);
}

/* ---- form codecs ---- */

TEST(Codecs, UrlDecode)
{
    struct Row {
        const char *in;
        std::string out;
    };
    const Row rows[] = {
        {"a+b%20c", "a b c"},
        {"%41%42", "AB"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%%41", "%A"},
        {"%", "%"},
        {"a%", "a%"},
        {"%4g1", "%4g1"},
        {"%2B", "+"},
        {"%2b+", "+ "},
        {"%252B", "%2B"},
        {"a%00b", "a"},
        {"%e9%C3%a9", "\xE9\xC3\xA9"},
        {"plain-text_~.", "plain-text_~."},
        {"", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        char *s = guarded_copy(row.in);
        url_decode(s);
        EXPECT_EQ(std::string(s), row.out);
    }
}

TEST(Codecs, UrlEncode)
{
    struct Row {
        const char *in;
        const char *out;
    };
    const Row rows[] = {
        {"a b/c", "a%20b%2Fc"},
        {"-._~", "-._~"},
        {"AZaz09", "AZaz09"},
        {"\xC3\xA9", "%C3%A9"},
        {"+&=%?#", "%2B%26%3D%25%3F%23"},
        {"\x01\x7F\xFF", "%01%7F%FF"},
        {"", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        StrBuf sb;
        sb_init(&sb);
        sb_cat(&sb, "q=");
        url_encode(&sb, guarded_copy(row.in));
        EXPECT_EQ(sb_text(sb), std::string("q=") + row.out);
        sb_free(&sb);
    }
}

TEST(Codecs, ParseKv)
{
    typedef std::vector<std::pair<std::string, std::string>> Pairs;
    struct Row {
        const char *in;
        int max;
        Pairs out;
    };
    std::string many;
    Pairs first16;
    for (int i = 1; i <= 17; i++) {
        many += (i > 1 ? "&k" : "k") + std::to_string(i) + "=" + std::to_string(i);
        if (i <= 16)
            first16.push_back({"k" + std::to_string(i), std::to_string(i)});
    }
    const Row rows[] = {
        {"a=1%202&flag", 16, {{"a", "1 2"}, {"flag", ""}}},
        {"a=b=c", 16, {{"a", "b=c"}}},
        {"=x", 16, {{"", "x"}}},
        {"&&a=1&&", 16, {{"a", "1"}}},
        {"k%3Dv=1", 16, {{"k=v", "1"}}},
        {"a=1%262", 16, {{"a", "1&2"}}},
        {"a+b=c+d&e=", 16, {{"a b", "c d"}, {"e", ""}}},
        {"password=p%40ss+word%21", 16, {{"password", "p@ss word!"}}},
        {"x=1&x=2", 16, {{"x", "1"}, {"x", "2"}}},
        {"a=1&b=2&c=3", 2, {{"a", "1"}, {"b", "2"}}},
        {"a=1", 0, {}},
        {"a=1", -1, {}},
        {"", 16, {}},
        {"&&&", 16, {}},
        {many.c_str(), 16, first16},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        char *s = guarded_copy(row.in);
        KeyValue kv[17];
        memset(kv, 0, sizeof kv);
        int n = parse_kv(s, kv, row.max);
        ASSERT_EQ(n, (int)row.out.size());
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(std::string(kv[i].key), row.out[i].first);
            EXPECT_EQ(std::string(kv[i].value), row.out[i].second);
        }
        EXPECT_EQ(kv[n].key, nullptr); // nothing past the count is touched
    }
}

TEST(Codecs, KvGet)
{
    char *s = guarded_copy("user=a&flag&user=b&Mode=x");
    KeyValue kv[16];
    int n = parse_kv(s, kv, 16);
    ASSERT_EQ(n, 4);
    struct Row {
        const char *name;
        int n;
        const char *value; // null: not found
    };
    const Row rows[] = {
        {"user", n, "a"},   // first of two wins
        {"flag", n, ""},    // present without '=': empty, not null
        {"mode", n, nullptr}, // case matters
        {"Mode", n, "x"},
        {"Mode", 3, nullptr}, // only the first n entries count
        {"user", 0, nullptr},
        {"user", -2, nullptr},
        {"", n, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + "/" + std::to_string(row.n));
        const char *v = kv_get(kv, row.n, row.name);
        if (!row.value) {
            EXPECT_EQ(v, nullptr);
        } else {
            EXPECT_STREQ(v, row.value);
        }
    }
}

/* ---- system readers ---- */

TEST(Readers, ReadTextFile)
{
    std::string dir = test_tmpdir();
    std::string big(20000, 'z');
    big[100] = '\0';
    struct Row {
        const char *name;
        const char *file; // null: no file
        std::string content;
        size_t size;
        int rc;
        std::string buf; // expected bytes including the NUL added
    };
    const Row rows[] = {
        {"missing file", nullptr, "", 16, -1, std::string(16, '#')},
        {"empty file", "e", "", 16, 0, std::string("\0", 1)},
        {"short file", "s", "abc\n", 16, 4, std::string("abc\n\0", 5)},
        {"exactly size-1", "x", "123456789012345", 16, 15, std::string("123456789012345\0", 16)},
        {"cut to size-1", "c", "1234567890123456789", 16, 15, std::string("123456789012345\0", 16)},
        {"size 1", "o", "abc", 1, 0, std::string("\0", 1)},
        {"NUL inside counts", "n", std::string("a\0b", 3), 16, 3, std::string("a\0b\0", 4)},
        {"20000 bytes into 16384", "b", big, 16384, 16383, big.substr(0, 16383) + '\0'},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = dir + "/" + (row.file ? row.file : "none");
        if (row.file)
            write_file(path, row.content);
        std::vector<char> buf(row.size + 1, '#');
        int rc = read_text_file(path.c_str(), buf.data(), row.size);
        EXPECT_EQ(rc, row.rc);
        EXPECT_EQ(std::string(buf.data(), row.buf.size()), row.buf);
        EXPECT_EQ(buf[row.size], '#'); // nothing written past size
    }
}

TEST(Readers, UptimeFromTheRealSource)
{
    char buf[64];
    fmt_uptime(buf, sizeof buf);
    long d;
    int h, m;
    char tail;
    ASSERT_EQ(sscanf(buf, "%ldd %2d:%2d%c", &d, &h, &m, &tail), 3) << buf;
    EXPECT_LT(h, 24);
    EXPECT_LT(m, 60);
    EXPECT_EQ(buf[strlen(buf) - 3], ':');
    EXPECT_EQ(buf[strlen(buf) - 6], ' ');
    char small[4];
    fmt_uptime(small, sizeof small);
    EXPECT_EQ(strlen(small), 3u);
    EXPECT_EQ(std::string(small), std::string(buf).substr(0, 3));
}

TEST(Readers, UptimeFormatting)
{
    std::string dir = test_tmpdir();
    struct Row {
        const char *name;
        const char *text; // null: no /proc at all
        const char *out;
    };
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
    time_t t0 = time(nullptr);
    utc_now(buf, sizeof buf);
    time_t t1 = time(nullptr);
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
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    time_t t = timegm(&tm);
    EXPECT_GE(t, t0);
    EXPECT_LE(t, t1);
}

TEST(Readers, IfaceMac)
{
    char out[32];
    // Every network namespace has a loopback device with a zero address.
    EXPECT_EQ(iface_mac("lo", out, sizeof out), out);
    EXPECT_STREQ(out, "00:00:00:00:00:00");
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
            char o[32];
            return std::string(iface_mac("lo", o, sizeof o));
        });
        EXPECT_EQ(got, row.out);
    }
}

/* ---- lease file and ARP table ---- */

TEST(Tables, LeaseLines)
{
    struct Row {
        const char *name;
        std::string text;
        int max;
        std::vector<std::vector<std::string>> out; // ip, mac, hostname, expires
    };
    const std::string l1 = "1714568820 AA:bb:CC:dd:ee:01 192.168.128.100 press-12 01:aa:bb:cc:dd:ee:01\n";
    const std::vector<std::string> r1 = {"192.168.128.100", "AA:bb:CC:dd:ee:01", "press-12",
                                         "2024-05-01 13:07 UTC"};
    const std::string l2 = "1714568880 aa:bb:cc:dd:ee:02 192.168.128.101 * *\n";
    const std::vector<std::string> r2 = {"192.168.128.101", "aa:bb:cc:dd:ee:02", "*",
                                         "2024-05-01 13:08 UTC"};
    const std::string longname(200, 'h');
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
        Lease out[4];
        memset(out, 0, sizeof out);
        int n = parse_leases(text, out, row.max);
        ASSERT_EQ(n, (int)row.out.size());
        for (int i = 0; i < n; i++) {
            EXPECT_STREQ(out[i].ip, row.out[i][0].c_str());
            EXPECT_STREQ(out[i].mac, row.out[i][1].c_str());
            EXPECT_STREQ(out[i].hostname, row.out[i][2].c_str());
            EXPECT_STREQ(out[i].expires, row.out[i][3].c_str());
        }
    }
}

TEST(Tables, LeaseFileThroughLeasePath)
{
    std::string dir = test_tmpdir();
    snprintf(LEASE_PATH, sizeof LEASE_PATH, "%s/dnsmasq.leases", dir.c_str());
    static Lease out[256];

    // No file: an empty table.
    EXPECT_EQ(read_leases(out, 128), 0);

    // 200 lines with room for 128: the first 128 in file order.
    std::string text;
    for (int i = 0; i < 200; i++)
        text += std::to_string(1714568820 + 60 * i) + " aa:bb:cc:dd:" + std::to_string(10 + i / 100) +
                ":" + std::to_string(10 + i % 100) + " 10.0.0." + std::to_string(i) + " h" +
                std::to_string(i) + " *\n";
    write_file(LEASE_PATH, text);
    ASSERT_EQ(read_leases(out, 128), 128);
    EXPECT_STREQ(out[0].ip, "10.0.0.0");
    EXPECT_STREQ(out[127].ip, "10.0.0.127");
    EXPECT_STREQ(out[127].hostname, "h127");
    EXPECT_EQ(read_leases(out, 256), 200);

    // Only the first 16383 bytes count: a line that starts after them is
    // never seen.
    std::string first = "0 m 10.0.0.1 one ";
    first += std::string(16390 - first.size() - 1, 'p') + "\n";
    write_file(LEASE_PATH, first + "0 m 10.0.0.2 two\n");
    ASSERT_EQ(read_leases(out, 128), 1);
    EXPECT_STREQ(out[0].hostname, "one");
}

TEST(Tables, UnitLeaseIp)
{
    std::string dir = test_tmpdir();
    snprintf(LEASE_PATH, sizeof LEASE_PATH, "%s/dnsmasq.leases", dir.c_str());
    snprintf(UNIT_MAC, sizeof UNIT_MAC, "00:14:2d:0a:bb:0c");
    char out[64] = "untouched";

    EXPECT_EQ(unit_lease_ip(out, sizeof out), 0); // no lease file
    EXPECT_STREQ(out, "untouched");

    write_file(LEASE_PATH, "1 aa:aa:aa:aa:aa:aa 192.168.128.100 other *\n"
                           "1 00:14:2D:0A:BB:0C 192.168.128.142 unit *\n"
                           "1 00:14:2d:0a:bb:0c 192.168.128.150 unit-again *\n");
    EXPECT_EQ(unit_lease_ip(out, sizeof out), 1);
    EXPECT_STREQ(out, "192.168.128.142");
    char small[8];
    EXPECT_EQ(unit_lease_ip(small, sizeof small), 1);
    EXPECT_STREQ(small, "192.168");

    snprintf(UNIT_MAC, sizeof UNIT_MAC, "00:14:2d:0a:bb:0d");
    strcpy(out, "untouched");
    EXPECT_EQ(unit_lease_ip(out, sizeof out), 0);
    EXPECT_STREQ(out, "untouched");
}

static const char ARP_HEAD[] = "IP address       HW type     Flags       HW address            Mask     Device\n";

TEST(Tables, ArpLines)
{
    struct Row {
        const char *name;
        std::string text;
        int max;
        std::vector<std::vector<std::string>> out; // ip, mac, dev, state
    };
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
    std::string snmp = read_file("/proc/thread-self/net/snmp");
    size_t h = snmp.find("Udp: ");
    size_t v = h == std::string::npos ? h : snmp.find("Udp: ", h + 5);
    if (v == std::string::npos)
        return -1;
    std::string head = snmp.substr(h, snmp.find('\n', h) - h);
    std::string vals = snmp.substr(v, snmp.find('\n', v) - v);
    size_t col = 0;
    for (size_t i = 0; i < head.find("OutDatagrams"); i++)
        col += head[i] == ' ';
    size_t pos = 0;
    for (size_t i = 0; i < col; i++)
        pos = vals.find(' ', pos) + 1;
    return atol(vals.c_str() + pos);
}

// Inside a private network namespace: a veth pair with 10.77.0.1/24 on d0,
// so the probe's datagrams never leave this test.
static std::string probe_net(void)
{
    if (run_cmd(5000, "ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1", nullptr) != 0 ||
        run_cmd(5000, "ip", "addr", "add", "10.77.0.1/24", "dev", "d0", nullptr) != 0 ||
        run_cmd(5000, "ip", "link", "set", "d1", "up", nullptr) != 0 ||
        run_cmd(5000, "ip", "link", "set", "d0", "up", nullptr) != 0)
        return "!ip";
    return "";
}

TEST(Tables, ArpFromTheKernelPathAndProbe)
{
    // The kernel's per-namespace files under /proc/net cannot be covered
    // one by one, so a folder holding the fixture covers the whole of it.
    std::string dir = test_tmpdir();
    write_file(dir + "/arp", std::string(ARP_HEAD) +
                                 "10.77.0.5        0x1         0x2         02:00:00:00:00:05     *        d0\n"
                                 "10.77.0.6        0x1         0x2         00:00:00:00:00:00     *        d0\n"
                                 "10.77.0.7        0x1         0x0         02:00:00:00:00:07     *        d0\n");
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
    EXPECT_EQ(got, "3 10.77.0.5 stale alive=1 sent=1 zero-mac=0 incomplete=0 sent=13");
}

TEST(Tables, ProbeRefusesTextThatIsNotDottedIpv4)
{
    std::string got = in_private_ns({}, 1, [] {
        std::string s = probe_net();
        const char *bad[] = {"192.168.128.300", "abc", "", "10.77.0", "::1", "10.77.0.5 ", "010.77.0.5x"};
        for (const char *ip : bad)
            s += std::to_string(probe_alive(ip));
        return s + " sent=" + std::to_string(udp_sent());
    });
    EXPECT_EQ(got, "0000000 sent=0");
}

/* ---- CRC ---- */

TEST(Crc, CheckValues)
{
    struct Row {
        std::string in;
        uint32_t crc;
    };
    const Row rows[] = {
        {"123456789", 0xCBF43926u},
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string(4, '\0'), 0x2144DF1Cu},
        {std::string(32, '\xFF'), 0xFF6CAB0Bu},
        {"", 0u},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(crc32z(guarded_copy(row.in), row.in.size()), row.crc);
    }
}
