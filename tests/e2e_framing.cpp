// Request framing against independent parsers. Each row's bytes go once
// to Node's HTTP server (tests/framing_peer.js), once to Python's strict
// h11 (tests/framing_h11.py) and once to the daemon on port 80, with the
// recording application behind it on 127.0.0.1:8090, serving requests in
// turn on kept connections.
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
// no rows. A row names the peers that judge it: where one differs on
// purpose (h11 unfolds folded lines, takes no HTTP/1.0 keep-alive and
// wants a Host; Node reads codings before chunked and HTTP/1.0 chunked
// bodies), that peer sits the row out, and the reason stands beside it.
// The asterisk target with GET is accepted by both peers (they leave the
// target to the server) and refused here; it has no row.
//
// Answers go the other way: each answer row is what the application
// sends, judged by h11 and by Node's HTTP client; where a peer refuses an
// answer the client must get 502 "Bad Gateway", and where it reads one,
// the same status and body.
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
static const char PEER_H11[] = TESTS_DIR "/framing_h11.py";
static const int PEER_PORT = 8091;
static const int START_MS = 15000;
static const int EXCHANGE_MS = 10000;

// REFUSED: no peer judges the row, which HTTP itself says to refuse.
enum { REFUSED = 0, NODE = 1, H11 = 2, BOTH = 3 };

struct Row {
    const char *name;
    std::string bytes;
    int judges = BOTH;                             // the peers whose verdict the daemon must match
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
        // h11 lets Transfer-Encoding win over a length; refused here and by Node.
        {"te_then_length", "POST /a HTTP/1.1\r\n" + HOST +
                               "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
                               "3\r\nabc\r\n0\r\n\r\n", NODE},
        {"length_then_te", "POST /a HTTP/1.1\r\n" + HOST +
                               "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "3\r\nabc\r\n0\r\n\r\n", NODE},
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
        // h11 unfolds folded lines; refused here and by Node.
        {"fold_continuation", get_with("X-A: 1\r\n folded\r\n"), NODE},
        {"fold_hides_te", "POST /a HTTP/1.1\r\n" + HOST +
                              "X-A: 1\r\n Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", NODE},
        {"fold_first_header", "GET /a HTTP/1.1\r\n Host: unit7\r\n\r\n"},
        {"blank_before_colon", "GET /a HTTP/1.1\r\nHost : unit7\r\n\r\n"},
        {"tab_before_colon", "GET /a HTTP/1.1\r\nHost\t: unit7\r\n\r\n"},
        {"header_without_colon", get_with("NoColon\r\n")},
        {"header_empty_name", get_with(": v\r\n")},
        // h11 has no limit on headers or targets.
        {"many_headers", many_headers(), NODE},
        {"target_too_long", "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\n" + HOST + "\r\n", NODE},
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
                                   "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", NODE},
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
        // h11 keeps no HTTP/1.0 connection, whatever the client asks.
        {"http10_keep_alive", "GET /a HTTP/1.0\r\n" + HOST + "Connection: keep-alive\r\n\r\n" + get_with(""), NODE},
        // Node's server (asked not to require a Host) reads the first of two.
        {"host_twice", "GET /a HTTP/1.1\r\nHost: unit7\r\nHost: unit7\r\n\r\n", H11},
        {"host_twice_differ", "GET /a HTTP/1.1\r\nHost: unit7\r\nHost: evil.example\r\n\r\n", H11},
        // Neither peer reads the Host value; HTTP says a list is no host.
        {"host_list", "GET /a HTTP/1.1\r\nHost: unit7, evil.example\r\n\r\n", REFUSED},
        {"absolute_target_other_host", "GET http://evil.example/a HTTP/1.1\r\n" + HOST + "\r\n"},
        // h11 takes no empty line before a request line.
        {"empty_line_first", "\r\n" + get_with(""), NODE},
        {"empty_lines_between", get_with("") + "\r\n" + post_length("2", "hi"), NODE},
        {"trailer_bare_cr", post_chunked("0\r\n\r\r\nGET /hidden HTTP/1.1\r\n" + HOST + "\r\n")},
        {"trailer_cr_inside", post_chunked("0\r\nX-T: 1\rGET /hidden HTTP/1.1\r\n\r\n")},
        {"trailer_no_colon", post_chunked("0\r\nNoColon\r\n\r\n")},
        {"trailer_nul", post_chunked("0\r\nX-T: a\0b\r\n\r\n"s)},
        {"trailer_blank_name", post_chunked("0\r\nX T: 1\r\n\r\n")},
        // Both peers decode it; HTTP says the framing is faulty.
        {"http10_chunked", "POST /a HTTP/1.0\r\n" + HOST + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", REFUSED},
        {"options_asterisk_then_get", bare("OPTIONS", "*") + get_with("")},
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
        app = lab_spawn({"python3", FAKE_APP}, {"FAKE_RECORD=" + rec, "FAKE_MODE=echo"}, work + "/app.log");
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
        int n = count_prefix(rec, "req-") / 4;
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

// h11's verdicts on the bytes of a file, in the same form as Node's.
static std::vector<Seen> h11_seen(const std::string &work, const std::string &mode, const std::string &bytes,
                                  int *refused)
{
    write_file(work + "/h11.in", bytes);
    std::string out;
    lab_run("/usr/bin/python3 " + std::string(PEER_H11) + " " + mode + " " + work + "/h11.in", &out);
    return node_seen(out, refused);
}

TEST_P(FramingTest, DaemonAgreesWithTheStrictParsers)
{
    const Row &row = GetParam();
    std::vector<Seen> want;
    int refused = 0;
    if (row.judges & NODE) {
        int closed = 0;
        send_and_drain(PEER_PORT, row.bytes, &closed);
        ASSERT_TRUE(closed) << "node did not finish the exchange";
        want = node_seen(read_file(work + "/node.log"), &refused);
    }
    if (row.judges & H11) {
        int h11_refused = 0;
        std::vector<Seen> h11 = h11_seen(work, "request", row.bytes, &h11_refused);
        if (row.judges & NODE) {
            EXPECT_EQ(h11, want) << "the two peers differ: leave one out of this row";
        }
        want = h11;
        refused = h11_refused;
    }

    int closed = 0;
    std::string answers = send_and_drain(80, row.bytes, &closed);
    EXPECT_TRUE(closed) << "the daemon kept the connection after the client's end";
    int conns = 0;
    std::vector<Seen> got = app_seen(&conns);

    EXPECT_EQ(got, want) << "peer " << (refused ? "refused" : "accepted");
    // Requests may share one application connection, never need more than one each.
    EXPECT_LE(conns, (int)want.size()) << "connections the application was opened for";
    EXPECT_EQ(conns > 0, !want.empty()) << "connections the application was opened for";
    int ok = 0;
    for (int s : statuses(answers))
        ok += s >= 200 && s < 300;
    EXPECT_EQ(ok, (int)want.size()) << "successes the client was told of:\n" << answers;
}

INSTANTIATE_TEST_SUITE_P(Rows, FramingTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

/* ---- answers ---- */

struct AnswerRow {
    const char *name;
    std::string bytes;
    int judges = BOTH;
};

static void PrintTo(const AnswerRow &row, std::ostream *o)
{
    *o << row.name;
}

static const std::string OK_HEAD = "HTTP/1.1 200 OK\r\n";
static const std::string CHUNKED = OK_HEAD + "Transfer-Encoding: chunked\r\n\r\n";

static std::vector<AnswerRow> answer_rows(void)
{
    return {
        {"length", OK_HEAD + "Content-Length: 2\r\n\r\nok"},
        {"chunked_with_trailer", CHUNKED + "2;x=1\r\nok\r\n0\r\nX-T: 1\r\n\r\n"},
        {"until_close", "HTTP/1.0 200 OK\r\n\r\nuntil close"},
        {"interim_then_final", "HTTP/1.1 100 Continue\r\n\r\n" + OK_HEAD + "Content-Length: 2\r\n\r\nok"},
        // Node's client refuses bare LF line ends; h11 reads them, as does this side.
        {"bare_lf_head", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", H11},
        {"status_without_reason", "HTTP/1.1 204\r\n\r\n"},
        {"lengths_differ", OK_HEAD + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nok!"},
        {"length_not_digits", OK_HEAD + "Content-Length: 2x\r\n\r\nok"},
        {"chunk_size_junk", CHUNKED + "zz\r\nok\r\n0\r\n\r\n"},
        {"chunk_data_overrun", CHUNKED + "1\r\nok\r\n0\r\n\r\n"},
        {"trailer_bare_cr", CHUNKED + "2\r\nok\r\n0\r\n\r\r\n"},
        {"trailer_no_colon", CHUNKED + "2\r\nok\r\n0\r\nNoColon\r\n\r\n"},
        {"status_http2", "HTTP/2 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"status_not_http", "ICY 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"status_code_short", "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"blank_before_colon", OK_HEAD + "Content-Length : 2\r\n\r\nok"},
        // Node reads a coding other than chunked as a body ended by the close.
        {"te_xchunked", OK_HEAD + "Transfer-Encoding: xchunked\r\n\r\nabc", H11},
        {"te_gzip_chunked", OK_HEAD + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", H11},
        {"te_chunked_gzip", OK_HEAD + "Transfer-Encoding: chunked, gzip\r\n\r\nabc", H11},
        // h11 unfolds a folded line; Node refuses it, as does this side.
        {"folded_header", OK_HEAD + "X-A: 1\r\n folded\r\nContent-Length: 2\r\n\r\nok", NODE},
    };
}

// What a peer made of an answer: its status and body, or a refusal.
struct Verdict {
    int status;                                    // 0 for a refusal
    std::string body;
};

static Verdict verdict_of(const std::string &line)
{
    if (line.compare(0, 4, "res ") != 0)
        return {0, ""};
    size_t sp = line.find(' ', 4);
    std::string hex = sp == std::string::npos ? "" : line.substr(sp + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
        hex.pop_back();
    return {atoi(line.c_str() + 4), unhex(hex)};
}

struct AnswerTest : ::testing::TestWithParam<AnswerRow> {
    LabDaemon d = {-1, -1, ""};
    pid_t app = -1;
    std::string cfg = test_tmpdir("answer-cfg");
    std::string rec = test_tmpdir("answer-rec");
    std::string work = test_tmpdir("answer-work");

    void SetUp() override
    {
        write_file(work + "/reply", GetParam().bytes);
        app = lab_spawn({"python3", FAKE_APP}, {"FAKE_RECORD=" + rec, "FAKE_REPLY=" + work + "/reply"},
                        work + "/app.log");
        long end = now_ms() + START_MS;
        while (now_ms() < end && !file_exists(rec + "/ready"))
            usleep(20000);
        ASSERT_TRUE(file_exists(rec + "/ready")) << read_file(work + "/app.log");
        ASSERT_EQ(lab_start(&d, {"BRINDLET_CONFIG_DIR=" + cfg, "BRINDLET_PLATE_DEV=/nonexistent/i2c",
                                 "BRINDLET_UNIT_NAME=unit7", "BRINDLET_UNIT_MAC=02:00:00:aa:bb:cc"}),
                  0)
            << d.log;
    }

    void TearDown() override
    {
        if (app > 0) {
            kill(app, SIGKILL);
            waitpid(app, nullptr, 0);
        }
        lab_finish(&d);
    }
};

TEST_P(AnswerTest, DaemonRelaysWhatTheStrictParsersRead)
{
    const AnswerRow &row = GetParam();
    Verdict want = {-1, ""};
    if (row.judges & NODE) {
        std::string out;
        lab_run("node " + std::string(PEER_JS) + " answer 8090", &out);
        want = verdict_of(out);
    }
    if (row.judges & H11) {
        write_file(work + "/h11.in", row.bytes);
        std::string out;
        lab_run("/usr/bin/python3 " + std::string(PEER_H11) + " answer " + work + "/h11.in", &out);
        Verdict h11 = verdict_of(out);
        if (want.status >= 0) {
            EXPECT_EQ(h11.status, want.status) << "the two peers differ: leave one out of this row";
        }
        want = h11;
    }
    Reply got = lab_exchange(lab_get("/a"));
    if (want.status == 0) {
        EXPECT_EQ(got.status, 502) << "a peer refused the answer";
    } else {
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.body, want.body);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest, ::testing::ValuesIn(answer_rows()),
                         [](const ::testing::TestParamInfo<AnswerRow> &i) { return std::string(i.param.name); });
