// Request framing against an independent parser. Each row's bytes go once
// to Node's HTTP server (tests/framing_peer.js) and once to the daemon on
// port 80, with the recording application behind it on 127.0.0.1:8090.
// Where Node reads a request, the application must receive the same
// method, target and body, and the client a success; where Node refuses
// one, the daemon must refuse it too: no success for it and nothing of it
// passed on.
//
// Rows are left out where the daemon's rules differ from Node's on
// purpose: equal duplicate lengths ("3" twice, "3, 3": accepted here,
// refused by Node), codings before chunked ("gzip, chunked": refused here),
// targets between the target field and Node's 16 KiB head limit (414
// here), more than 64 small headers (431 here), and bare LF line ends in
// the head (accepted here as before; the head goes on to the application
// with CR LF, so no reading of it differs). An absolute-form target
// is compared by its path and query, which is what the daemon passes on.
// The daemon forwards PUT, PATCH, DELETE and OPTIONS here, as a unit's
// application may ask; CONNECT and TRACE, which it never forwards, have
// no rows.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lab.h"

using namespace std::string_literals;

static const char FAKE_APP[] = TESTS_DIR "/fake_app.py";
static const char PEER_JS[] = TESTS_DIR "/framing_peer.js";
static const int PEER_PORT = 8091;
static const int START_MS = 15000;
static const int EXCHANGE_MS = 10000;
static const char APP_REPLY[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct Row {
    const char *name;
    std::string bytes;
};

// One request as a parser passed it on.
struct Seen {
    std::string method;
    std::string target;
    std::string body;
};

static bool operator==(const Seen &a, const Seen &b)
{
    return a.method == b.method && a.target == b.target && a.body == b.body;
}

static std::ostream &operator<<(std::ostream &o, const Seen &s)
{
    return o << s.method << " " << s.target << " body(" << s.body.size() << ")=\"" << s.body
             << "\"";
}

// Rows print as their names in failure messages.
static void PrintTo(const Row &row, std::ostream *o)
{
    *o << row.name;
}

static const std::string HOST = "Host: unit7\r\n";

static std::string post_chunked(const std::string &chunks)
{
    return "POST /a HTTP/1.1\r\n" + HOST + "Transfer-Encoding: chunked\r\n\r\n" + chunks;
}

static std::string post_length(const std::string &length, const std::string &body)
{
    return "POST /a HTTP/1.1\r\n" + HOST + "Content-Length: " + length + "\r\n\r\n" + body;
}

static std::string get_with(const std::string &lines)
{
    return "GET /a HTTP/1.1\r\n" + HOST + lines + "\r\n";
}

static std::string with_length(const char *method, const std::string &body)
{
    return std::string(method) + " /a HTTP/1.1\r\n" + HOST + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

static std::string with_chunks(const char *method, const std::string &chunks)
{
    return std::string(method) + " /a HTTP/1.1\r\n" + HOST + "Transfer-Encoding: chunked\r\n\r\n" + chunks;
}

static std::string bare(const char *method, const char *target = "/a")
{
    return std::string(method) + " " + target + " HTTP/1.1\r\n" + HOST + "\r\n";
}

static std::string many_headers(void)
{
    std::string s;
    for (int i = 0; i < 100; i++)
        s += "X-Filler-" + std::to_string(i) + ": " + std::string(200, 'v') + "\r\n";
    return get_with(s);
}

static std::vector<Row> rows(void)
{
    return {
        {"plain_get", get_with("")},
        {"length_body", post_length("3", "abc")},
        {"length_leading_zeros", post_length("003", "abc")},
        {"length_trailing_blank", post_length("3 ", "abc")},
        {"http10_length_body", "POST /a HTTP/1.0\r\n" + HOST + "Content-Length: 3\r\n\r\nabc"},
        {"chunked_extension_trailer", post_chunked("4;ext=1\r\nabcd\r\n0\r\nX-Trailer: 1\r\n\r\n")},
        {"chunked_upper_hex", post_chunked("A\r\n0123456789\r\n0\r\n\r\n")},
        {"chunked_quoted_extension", post_chunked("1;a=\"b c\"\r\nx\r\n0\r\n\r\n")},
        {"chunked_coding_case", "POST /a HTTP/1.1\r\n" + HOST +
                                    "Transfer-Encoding: Chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
        {"chunk_size_junk", post_chunked("zz\r\nabcd\r\n0\r\n\r\n")},
        {"chunk_size_0x", post_chunked("0x4\r\nabcd\r\n0\r\n\r\n")},
        {"chunk_size_sign", post_chunked("-4\r\nabcd\r\n0\r\n\r\n")},
        {"chunk_size_blank", post_chunked(" 4\r\nabcd\r\n0\r\n\r\n")},
        {"chunk_size_zero_padded", post_chunked("00000000000000005\r\nabcde\r\n0\r\n\r\n")},
        {"chunk_size_huge", post_chunked("ffffffffffffffffff\r\nx\r\n0\r\n\r\n")},
        {"chunk_data_overrun", post_chunked("3\r\nabcdef\r\n0\r\n\r\n")},
        {"chunk_data_bare_lf", post_chunked("3\r\nabc\n0\r\n\r\n")},
        {"te_then_length", "POST /a HTTP/1.1\r\n" + HOST +
                               "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
                               "3\r\nabc\r\n0\r\n\r\n"},
        {"length_then_te", "POST /a HTTP/1.1\r\n" + HOST +
                               "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "3\r\nabc\r\n0\r\n\r\n"},
        {"te_gzip", "POST /a HTTP/1.1\r\n" + HOST + "Transfer-Encoding: gzip\r\n\r\nabc"},
        {"te_identity", "POST /a HTTP/1.1\r\n" + HOST +
                            "Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc"},
        {"length_two_headers_differ", "POST /a HTTP/1.1\r\n" + HOST +
                                          "Content-Length: 3\r\nContent-Length: 40\r\n\r\nabc"},
        {"length_list_differs", post_length("3, 4", "abcd")},
        {"length_negative", post_length("-5", "abcde")},
        {"length_plus", post_length("+5", "abcde")},
        {"length_two_numbers", post_length("5 5", "abcde")},
        {"length_letters", post_length("abc", "abcde")},
        {"length_digits_junk", post_length("3xyz", "abcde")},
        {"length_empty", post_length("", "")},
        {"fold_continuation", get_with("X-A: 1\r\n folded\r\n")},
        {"fold_hides_te", "POST /a HTTP/1.1\r\n" + HOST +
                              "X-A: 1\r\n Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc"},
        {"fold_first_header", "GET /a HTTP/1.1\r\n Host: unit7\r\n\r\n"},
        {"blank_before_colon", "GET /a HTTP/1.1\r\nHost : unit7\r\n\r\n"},
        {"tab_before_colon", "GET /a HTTP/1.1\r\nHost\t: unit7\r\n\r\n"},
        {"header_without_colon", get_with("NoColon\r\n")},
        {"header_empty_name", get_with(": v\r\n")},
        {"many_headers", many_headers()},
        {"target_too_long", "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\n" + HOST + "\r\n"},
        {"absolute_target", "GET http://unit7/a/b?c=d HTTP/1.1\r\n" + HOST + "\r\n"},
        {"absolute_target_no_path", "POST http://unit7 HTTP/1.1\r\n" + HOST + "Content-Length: 3\r\n\r\nabc"},
        {"tab_in_target", "GET /a\tb HTTP/1.1\r\n" + HOST + "\r\n"},
        {"version_junk", "GET /a HTTP/1.x\r\n" + HOST + "\r\n"},
        {"bare_cr_in_head", "GET /a HTTP/1.1\r\nHost: unit7\rX: y\r\n\r\n"},
        {"nul_in_target", "GET /a\0b HTTP/1.1\r\n"s + HOST + "\r\n"},
        {"nul_in_value", get_with("X: a\0b\r\n"s)},
        {"pipelined_three", get_with("") + post_length("2", "hi") +
                                "GET /c HTTP/1.1\r\n" + HOST + "\r\n"},
        {"pipelined_then_bad", get_with("") + post_length("-1", "")},
        {"head_plain", bare("HEAD")},
        {"head_with_body", with_length("HEAD", "abc")},
        {"head_then_get", bare("HEAD") + get_with("")},
        {"head_chunked_junk", with_chunks("HEAD", "zz\r\nabcd\r\n0\r\n\r\n")},
        {"put_length", with_length("PUT", "{\"a\":1}")},
        {"put_chunked", with_chunks("PUT", "3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n")},
        {"put_chunk_0x", with_chunks("PUT", "0x4\r\nabcd\r\n0\r\n\r\n")},
        {"put_te_then_length", "PUT /a HTTP/1.1\r\n" + HOST +
                                   "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"put_lengths_differ", "PUT /a HTTP/1.1\r\n" + HOST + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
        {"patch_length", with_length("PATCH", "op=1")},
        {"patch_chunked", with_chunks("PATCH", "4\r\nop=1\r\n0\r\n\r\n")},
        {"patch_length_junk", "PATCH /a HTTP/1.1\r\n" + HOST + "Content-Length: 3x\r\n\r\nabc"},
        {"delete_plain", bare("DELETE", "/a/7")},
        {"delete_with_body", with_length("DELETE", "why")},
        {"delete_chunked", with_chunks("DELETE", "1\r\nx\r\n0\r\n\r\n")},
        {"options_path", bare("OPTIONS")},
        {"options_asterisk", bare("OPTIONS", "*")},
        {"options_with_body", with_length("OPTIONS", "q")},
        {"pipelined_methods", with_length("PUT", "1") + bare("HEAD") + with_chunks("PATCH", "1\r\n2\r\n0\r\n\r\n") +
                                  bare("DELETE") + bare("OPTIONS")},
    };
}

/* ---- reading what each side made of the bytes ---- */

// Sends the bytes, ends the sending side and reads until the server
// closes; what came back, in full.
static std::string send_and_drain(int port, const std::string &bytes, int *closed)
{
    *closed = 0;
    int fd = lab_connect("127.0.0.1", port);
    if (fd < 0)
        return "";
    lab_send(fd, bytes);
    shutdown(fd, SHUT_WR);
    std::string got = lab_read_all(fd, EXCHANGE_MS, closed);
    close(fd);
    return got;
}

// Status codes of the answers in a stream, each framed by Content-Length.
static std::vector<int> statuses(const std::string &s)
{
    std::vector<int> out;
    size_t pos = 0;
    for (;;) {
        size_t he = s.find("\r\n\r\n", pos);
        if (he == std::string::npos || s.compare(pos, 5, "HTTP/") != 0)
            return out;
        std::string head = s.substr(pos, he - pos);
        size_t sp = head.find(' ');
        out.push_back(sp == std::string::npos ? -1 : atoi(head.c_str() + sp + 1));
        size_t length = 0;
        size_t cl = head.find("\r\nContent-Length:");
        if (cl != std::string::npos)
            length = strtoul(head.c_str() + cl + 17, nullptr, 10);
        // An answer to HEAD states a length but carries no body: the
        // next answer follows its head at once.
        if (s.compare(he + 4, 5, "HTTP/") == 0)
            length = 0;
        pos = he + 4 + length;
    }
}

static std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += (char)strtol(h.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

// The daemon passes an absolute-form target on as its path and query.
static std::string origin_form(const std::string &target)
{
    if (target.compare(0, 7, "http://") != 0)
        return target;
    size_t slash = target.find('/', 7);
    return slash == std::string::npos ? "/" : target.substr(slash);
}

// Node's verdicts: the requests it read whole, and whether it refused one.
static std::vector<Seen> node_seen(const std::string &log, int *refused)
{
    std::vector<Seen> out;
    *refused = 0;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t nl = log.find('\n', pos);
        std::string line = log.substr(pos, nl - pos);
        pos = nl == std::string::npos ? log.size() : nl + 1;
        if (line.compare(0, 4, "err ") == 0)
            *refused = 1;
        if (line.compare(0, 4, "req ") != 0)
            continue;
        size_t a = line.find(' ', 4);
        size_t b = line.find(' ', a + 1);
        out.push_back({line.substr(4, a - 4), origin_form(line.substr(a + 1, b - a - 1)),
                       unhex(line.substr(b + 1))});
    }
    return out;
}

/* ---- fixture ---- */

struct FramingTest : ::testing::TestWithParam<Row> {
    LabDaemon d = {-1, -1, ""};
    pid_t app = -1;
    pid_t node = -1;
    std::string cfg = test_tmpdir("framing-cfg");
    std::string rec = test_tmpdir("framing-rec");
    std::string work = test_tmpdir("framing-work");

    void SetUp() override
    {
        write_file(work + "/reply", APP_REPLY);
        app = lab_spawn({"python3", FAKE_APP}, {"FAKE_RECORD=" + rec, "FAKE_REPLY=" + work + "/reply"},
                        work + "/app.log");
        node = lab_spawn({"node", PEER_JS, std::to_string(PEER_PORT), work + "/node.log"}, {},
                         work + "/node.out");
        long end = now_ms() + START_MS;
        while (now_ms() < end && !(lab_port_open("127.0.0.1", PEER_PORT) && file_exists(rec + "/ready")))
            usleep(20000);
        ASSERT_TRUE(lab_port_open("127.0.0.1", PEER_PORT)) << read_file(work + "/node.out");
        // Not probed by connecting: the application counts every connection.
        ASSERT_TRUE(file_exists(rec + "/ready")) << read_file(work + "/app.log");
        ASSERT_EQ(lab_start(&d, {"BRINDLET_CONFIG_DIR=" + cfg, "BRINDLET_PLATE_DEV=/nonexistent/i2c",
                                 "BRINDLET_UNIT_NAME=unit7", "BRINDLET_UNIT_MAC=02:00:00:aa:bb:cc",
                                 "BRINDLET_APP_METHODS=PUT PATCH DELETE OPTIONS"}),
                  0)
            << d.log;
    }

    // What the application received, in order; connections it was
    // opened for count even when no request arrived whole on them.
    std::vector<Seen> app_seen(int *conns)
    {
        std::vector<Seen> out;
        *conns = count_prefix(rec, "conn-");
        int n = count_prefix(rec, "req-") / 3;
        for (int i = 1; i <= n; i++) {
            std::string base = rec + "/req-" + std::to_string(i);
            std::string head = read_file(base + ".head");
            std::string line = head.substr(0, head.find("\r\n"));
            size_t a = line.find(' ');
            size_t b = line.find(' ', a + 1);
            // The daemon re-frames bodies with an exact length.
            std::string lower = head;
            for (char &c : lower)
                c = (char)tolower((unsigned char)c);
            EXPECT_EQ(lower.find("\r\ntransfer-encoding:"), std::string::npos) << head;
            out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), read_file(base + ".body")});
        }
        return out;
    }

    void TearDown() override
    {
        for (pid_t *p : {&app, &node})
            if (*p > 0) {
                kill(*p, SIGKILL);
                waitpid(*p, nullptr, 0);
            }
        int started = d.pid > 0;
        int alive = started && lab_wait_exit(&d, 0) < 0;
        lab_stop(&d);
        EXPECT_TRUE(alive || !started) << "daemon ended early:\n" << d.log;
        EXPECT_TRUE(lab_sanitizer_clean(d.log)) << d.log;
    }
};

TEST_P(FramingTest, DaemonAgreesWithNode)
{
    const Row &row = GetParam();
    int closed = 0;
    send_and_drain(PEER_PORT, row.bytes, &closed);
    ASSERT_TRUE(closed) << "node did not finish the exchange";
    int refused = 0;
    std::vector<Seen> want = node_seen(read_file(work + "/node.log"), &refused);

    std::string answers = send_and_drain(80, row.bytes, &closed);
    EXPECT_TRUE(closed) << "the daemon kept the connection after the client's end";
    int conns = 0;
    std::vector<Seen> got = app_seen(&conns);

    EXPECT_EQ(got, want) << "node " << (refused ? "refused" : "accepted");
    EXPECT_EQ(conns, (int)want.size()) << "connections the application was opened for";
    int ok = 0;
    for (int s : statuses(answers))
        ok += s >= 200 && s < 300;
    EXPECT_EQ(ok, (int)want.size()) << "successes the client was told of:\n" << answers;
}

INSTANTIATE_TEST_SUITE_P(Rows, FramingTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });
