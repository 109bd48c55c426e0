// HTTP core: buffered reader, request parser, body reading, host
// reduction, the response writer and the per-connection loop, all over a
// real socket pair.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "http.h"
#include "testutil.h"
#include "util.h"

namespace {

// The daemon ignores SIGPIPE from its first step; so do these tests, which
// write to peers that have gone.
struct IgnoreSigpipe : testing::Environment {
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
testing::Environment *const g_sigpipe_env = testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

void set_rcv_timeout(int fd, int seconds)
{
    struct timeval tv = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Bytes sent by a separate thread, for inputs larger than the socket's
// buffer; with eof the client then stops sending. Errors (a peer that
// closed) just end the sending.
void send_all_bg(int fd, std::string bytes, bool eof)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += (size_t)n;
    }
    if (eof)
        shutdown(fd, SHUT_WR);
}

// A byte string from a literal, embedded NULs included.
template <size_t N> std::string S(const char (&s)[N])
{
    return std::string(s, N - 1);
}

// A socket pair with a zero-filled reader on one end: tests write the
// client's bytes into `peer`.
class Wire : public testing::Test {
protected:
    int peer = -1;
    BufReader *r = nullptr;
    Request *q = nullptr;
    std::thread writer;

    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        r = (BufReader *)calloc(1, sizeof *r);
        q = (Request *)calloc(1, sizeof *q);
        r->fd = sv[0];
        peer = sv[1];
        set_rcv_timeout(r->fd, 10); // a faulty parser fails instead of hanging
        set_rcv_timeout(peer, 10);
    }
    void TearDown() override
    {
        if (writer.joinable())
            writer.join();
        if (peer >= 0)
            close(peer);
        close(r->fd);
        free(r);
        free(q);
    }
    // Sends the client's bytes, then ends its side of the stream.
    void feed(const std::string &bytes) { writer = std::thread(send_all_bg, peer, bytes, true); }
    std::string rest(void)
    {
        std::string s;
        char b[4096];
        ssize_t n;
        while ((n = br_some(r, b, sizeof b)) > 0)
            s.append(b, (size_t)n);
        return s;
    }
    // Everything the server side wrote, once it is closed.
    std::string written(void)
    {
        close(r->fd);
        r->fd = -1;
        return read_to_end(peer);
    }
};

std::string hdrs(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += l + "\r\n";
    return s + "\r\n";
}

} // namespace

/* ---- buffered reader ---- */

class BrLine : public Wire {};

TEST_F(BrLine, Table)
{
    struct Row {
        const char *name;
        std::string in; // then end of stream
        int cap;
        int rc;
        std::string out;
        std::string rest;
    };
    const Row rows[] = {
        {"CR LF removed", "abcdef\r\nnext", 8, 6, "abcdef", "next"},
        {"bare LF", "abc\nx", 8, 3, "abc", "x"},
        {"cap-1 bytes fit", "abcdefg\n", 8, 7, "abcdefg", ""},
        {"CR counts toward the limit", "abcdefg\r\n", 8, -1, "", "\n"},
        {"one byte too many", "abcdefgh\nrest", 8, -1, "", "\nrest"},
        {"only the last CR goes", "ab\r\r\n", 16, 3, "ab\r", ""},
        {"empty line", "\n", 8, 0, "", ""},
        {"lone CR", "\r\n", 8, 0, "", ""},
        {"NUL stored", S("a\0b\n"), 8, 3, std::string("a\0b", 3), ""},
        {"end of stream mid-line", "abc", 8, -1, "", ""},
        {"end of stream at once", "", 8, -1, "", ""},
        {"line across many receives", std::string(40000, 'x') + "\n", 50000, 40000,
         std::string(40000, 'x'), ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        feed(row.in);
        std::vector<char> out((size_t)row.cap + 8, '#');
        int rc = br_line(r, out.data(), row.cap);
        EXPECT_EQ(rc, row.rc);
        if (rc >= 0) {
            EXPECT_EQ(std::string(out.data(), (size_t)rc), row.out);
            EXPECT_EQ(out[(size_t)rc], '\0');
        }
        EXPECT_EQ(out[(size_t)row.cap], '#');
        EXPECT_EQ(rest(), row.rest);
    }
}

TEST_F(Wire, ReadExactlyAndSome)
{
    std::string data(50000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i % 251);
    feed("L\n" + data + "tail");
    char line[8];
    ASSERT_EQ(br_line(r, line, sizeof line), 1);
    char ten[10];
    ssize_t k = br_some(r, ten, sizeof ten); // what is at hand, at most 10
    ASSERT_GT(k, 0);
    ASSERT_LE(k, 10);
    EXPECT_EQ(std::string(ten, (size_t)k), data.substr(0, (size_t)k));
    std::string got(30000 - (size_t)k, '\0');
    ASSERT_EQ(br_read(r, &got[0], got.size()), 0);
    EXPECT_TRUE(got == data.substr((size_t)k, got.size()));
    EXPECT_EQ(br_read(r, nullptr, 20000), 0); // discarded
    EXPECT_EQ(br_read(r, nullptr, 0), 0);
    char four[4];
    ASSERT_EQ(br_read(r, four, sizeof four), 0);
    EXPECT_EQ(std::string(four, 4), "tail");
    EXPECT_EQ(br_some(r, four, sizeof four), 0);
    EXPECT_EQ(br_read(r, four, 1), -1);
    EXPECT_EQ(br_fill(r), 0);
}

/* ---- request parsing ---- */

struct ParseRow {
    const char *name;
    std::string raw;
    int ok;
    const char *method;
    std::string target;
    std::string path;
    std::string query;
    int keep_alive;
    int64_t content_length;
    int nhdr;
    int reject;        // with ok 0: the status answered, 0 for a silent close
};

class Parse : public Wire {};

TEST_F(Parse, RequestLinesAndHeads)
{
    const std::string long_target = "/" + std::string(8250, 't');
    const std::string line8299 = "GET /" + std::string(8299 - 14, 'a') + " HTTP/1.1";
    const std::string hline8299 = "X: " + std::string(8299 - 3, 'v');
    const std::string big_query = "/?" + std::string(5000, 'q');
    const ParseRow rows[] = {
        {"path and query split at the first ?", "GET /a?b?c HTTP/1.1\r\n\r\n", 1, "GET", "/a?b?c", "/a",
         "b?c", 1, -1, 0, 0},
        {"percent escapes untouched", "GET /x%20y?a=%26 HTTP/1.1\r\n\r\n", 1, "GET", "/x%20y?a=%26", "/x%20y",
         "a=%26", 1, -1, 0, 0},
        {"HTTP/1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", 1, "GET", "/", "/", "", 0, -1, 0, 0},
        {"HTTP/1.0 with keep-alive in any case", "GET / HTTP/1.0\r\nConnection: Keep-ALIVE\r\n\r\n", 1, "GET",
         "/", "/", "", 1, -1, 1, 0},
        {"HTTP/1.0 with keep-alive inside a list", "GET / HTTP/1.0\r\nconnection: foo, keep-alive\r\n\r\n", 1,
         "GET", "/", "/", "", 1, -1, 1, 0},
        {"lower-case version counts as 1.1", "GET / http/1.0\r\n\r\n", 1, "GET", "/", "/", "", 1, -1, 0, 0},
        {"close inside a list", "GET / HTTP/1.1\r\nConnection: Upgrade, CLOSE\r\n\r\n", 1, "GET", "/", "/",
         "", 0, -1, 1, 0},
        {"only the first Connection header counts",
         "GET / HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", 1, "GET", "/", "/", "", 1,
         -1, 2, 0},
        {"method keeps its case and is cut to 15", "ABCDEFGHIJKLMNOPQRS /p HTTP/1.1\r\n\r\n", 1,
         "ABCDEFGHIJKLMNO", "/p", "/p", "", 1, -1, 0, 0},
        {"target of 8191", "GET " + long_target.substr(0, 8191) + " HTTP/1.1\r\n\r\n", 1, "GET",
         long_target.substr(0, 8191), long_target.substr(0, 8191), "", 1, -1, 0, 0},
        {"query cut to 4095", "GET " + big_query + " HTTP/1.1\r\n\r\n", 1, "GET", big_query, "/",
         std::string(4095, 'q'), 1, -1, 0, 0},
        {"absolute form served as its path", "GET http://unit7:80/status?x=1 HTTP/1.1\r\n\r\n", 1, "GET",
         "/status?x=1", "/status", "x=1", 1, -1, 0, 0},
        {"absolute form without a path", "GET HTTP://unit7?q HTTP/1.1\r\n\r\n", 1, "GET", "/?q", "/", "q", 1,
         -1, 0, 0},
        {"bare line feeds", "POST /f HTTP/1.1\nContent-Length: 3\n\nabc", 1, "POST", "/f", "/f", "", 1, 3,
         1, 0},
        {"header line of 8299 bytes", "GET / HTTP/1.1\r\n" + hline8299 + "\n\r\n", 1, "GET", "/", "/", "", 1,
         -1, 1, 0},
        {"Content-Length of many digits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         1, "POST", "/", "/", "", 1, INT64_MAX, 1, 0},
        {"Content-Length repeated alike", "POST / HTTP/1.1\r\nContent-Length: 7\r\ncontent-length: 7, 7\r\n\r\n",
         1, "POST", "/", "/", "", 1, 7, 2, 0},
        {"chunked has no length", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", 1, "POST", "/", "/",
         "", 1, -1, 1, 0},
        {"the head ends at the blank line", "GET / HTTP/1.1\r\nA: 1\r\n\r\nB: 2\r\n\r\n", 1, "GET", "/", "/", "",
         1, -1, 1, 0},

        {"no version", "GET /\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"single word", "GET\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"version with more after it", "GET / HTTP/1.0 x\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"not a version", "GET / FTP/1.0\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"double space", "GET  / HTTP/1.1\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"method not a token", "GE(T / HTTP/1.1\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"target not a path", "GET @evil.example/x HTTP/1.1\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"blank line first", "\r\nGET / HTTP/1.1\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"bare LF first", "\nGET / HTTP/1.1\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"nothing at all", "", 0, "", "", "", "", 0, 0, 0, 0},
        {"no line end", "GET / HTTP/1.1", 0, "", "", "", "", 0, 0, 0, 0},
        {"head cut short", "GET / HTTP/1.1\r\nHost: a\r\n", 0, "", "", "", "", 0, 0, 0, 0},
        {"target of 8192", "GET " + long_target + " HTTP/1.1\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 414},
        {"request line of 8300 bytes", "x" + line8299 + "\n\n", 0, "", "", "", "", 0, 0, 0, 414},
        {"request line of 8299 bytes and CR", line8299 + "\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 414},
        {"header line of 8300 bytes", "GET / HTTP/1.1\r\n" + hline8299 + "v\n\r\n", 0, "", "", "", "", 0, 0, 0,
         431},
        {"folded header", "GET / HTTP/1.1\r\nA: 1\r\n Transfer-Encoding: chunked\r\n\r\n", 0, "", "", "", "", 0, 0,
         0, 400},
        {"tab-folded header", "GET / HTTP/1.1\r\nA: 1\r\n\tmore\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"nameless header", "GET / HTTP/1.1\r\n: a\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"header without colon", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"Content-Length -5", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"Content-Length +5", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"Content-Length 5 5", "POST / HTTP/1.1\r\nContent-Length: 5 5\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"Content-Length abc", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"Content-Length 3xyz", "POST / HTTP/1.1\r\nContent-Length: 3xyz\r\n\r\n", 0, "", "", "", "", 0, 0, 0,
         400},
        {"Content-Length empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"Content-Lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 40\r\n\r\n", 0,
         "", "", "", "", 0, 0, 0, 400},
        {"Content-Length list that differs", "POST / HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\n", 0, "", "", "", "",
         0, 0, 0, 400},
        {"chunked with a length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 0,
         "", "", "", "", 0, 0, 0, 400},
        {"coding other than chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 0, "", "",
         "", "", 0, 0, 0, 501},
        {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         0, "", "", "", "", 0, 0, 0, 501},
        {"unknown expectation", "POST / HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 417},

        // A CR anywhere but before the LF, or a NUL, makes the line malformed.
        {"CR inside the request line", "GET /a\rb HTTP/1.1\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"CR as the request line's separator", "GET /a\rHTTP/1.1 x\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"two CRs ending the request line", "GET / HTTP/1.1\r\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"NUL in the request line", S("GET /a\0b HTTP/1.1\r\n\r\n"), 0, "", "", "", "", 0, 0, 0, 400},
        {"NUL at the end of the request line", S("GET / HTTP/1.1\0\r\n\r\n"), 0, "", "", "", "", 0,
         0, 0, 400},
        {"CR inside a header value", "GET / HTTP/1.1\r\nLocation: /a\rSet-Cookie: x\r\n\r\n", 0, "", "", "", "",
         0, 0, 0, 400},
        {"CR inside a header name", "GET / HTTP/1.1\r\nX\r: a\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"two CRs ending a header", "GET / HTTP/1.1\r\nX: a\r\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"CR CR as the blank line", "GET / HTTP/1.1\r\nX: a\r\n\r\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"NUL in a header value", S("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"), 0, "", "", "", "", 0, 0,
         0, 400},
        {"NUL alone as a header line", S("GET / HTTP/1.1\r\n\0\r\n\r\n"), 0, "", "", "", "", 0, 0,
         0, 400},
    };
    for (const ParseRow &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        feed(row.raw);
        int ok = parse_request(r, q);
        ASSERT_EQ(ok, row.ok);
        if (!ok) {
            EXPECT_EQ(q->reject, row.reject);
            continue;
        }
        EXPECT_STREQ(q->method, row.method);
        EXPECT_EQ(std::string(q->target), row.target);
        EXPECT_EQ(std::string(q->path), row.path);
        EXPECT_EQ(std::string(q->query), row.query);
        EXPECT_EQ(q->keep_alive, row.keep_alive);
        EXPECT_EQ(q->content_length, row.content_length);
        EXPECT_EQ(q->nhdr, row.nhdr);
        EXPECT_EQ(q->body_read, 0);
    }
}

TEST_F(Parse, HeaderNamesAndValues)
{
    feed("GET / HTTP/1.1\r\n"
         "Host: unit7\r\n"
         "X-Spaced: v\r\n"
         "X-Tabs:\t  value with end blanks  \r\n"
         "X-Empty:\r\n"
         "X-Colons: a:b:c\r\n"
         "host: second\r\n"
         "\r\n");
    ASSERT_EQ(parse_request(r, q), 1);
    ASSERT_EQ(q->nhdr, 6);
    const char *names[] = {"Host", "X-Spaced", "X-Tabs", "X-Empty", "X-Colons", "host"};
    const char *values[] = {"unit7", "v", "value with end blanks  ", "", "a:b:c", "second"};
    for (int i = 0; i < 6; i++) {
        EXPECT_STREQ(q->hdr_name[i], names[i]);
        EXPECT_STREQ(q->hdr_value[i], values[i]);
    }
    // Names and values lie packed in arrival order in the storage.
    EXPECT_EQ(q->hdr_name[0], q->hdr_buf);
    EXPECT_EQ(q->hdr_value[0], q->hdr_buf + 5);
    EXPECT_EQ(q->hdr_name[1], q->hdr_buf + 11);

    struct Row {
        const char *name;
        const char *value;
    };
    const Row rows[] = {
        {"HOST", "unit7"}, {"host", "unit7"}, {"x-spaced", "v"}, {"X-Spaced ", nullptr},
        {"x-empty", ""},   {"", nullptr},     {"Cookie", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const char *v = hdr(q, row.name);
        if (row.value) {
            EXPECT_STREQ(v, row.value);
        } else {
            EXPECT_EQ(v, nullptr);
        }
    }
}

// A head that does not fit is refused whole: a header silently dropped
// could be the one that decides the request (its length, its login).
TEST_F(Parse, SixtyFourHeadersFitAndOneMoreIsRefused)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 64; i++)
        lines.push_back("H" + std::to_string(i) + ": " + std::to_string(i));
    feed("GET / HTTP/1.1\r\n" + hdrs(lines));
    ASSERT_EQ(parse_request(r, q), 1);
    EXPECT_EQ(q->nhdr, 64);
    EXPECT_STREQ(q->hdr_name[63], "H63");
    TearDown();
    SetUp();
    lines.push_back("Content-Length: 5");
    feed("POST / HTTP/1.1\r\n" + hdrs(lines));
    EXPECT_EQ(parse_request(r, q), 0);
    EXPECT_EQ(q->reject, 431);
}

TEST_F(Parse, HeaderStorageLimit)
{
    // Four headers of 8004 stored bytes each leave 752 bytes.
    std::vector<std::string> lines;
    for (int i = 1; i <= 4; i++)
        lines.push_back("A" + std::to_string(i) + ": " + std::string(8000, (char)('a' + i)));
    lines.push_back("D: " + std::string(749, 'd')); // 752 bytes: fills it exactly
    feed("GET / HTTP/1.1\r\n" + hdrs(lines));
    ASSERT_EQ(parse_request(r, q), 1);
    ASSERT_EQ(q->nhdr, 5);
    EXPECT_EQ(q->hdr_value[4] + 750, q->hdr_buf + sizeof q->hdr_buf);
    TearDown();
    SetUp();
    lines.back() = "D: " + std::string(750, 'd');   // one byte too many
    feed("GET / HTTP/1.1\r\n" + hdrs(lines));
    EXPECT_EQ(parse_request(r, q), 0);
    EXPECT_EQ(q->reject, 431);
}

TEST_F(Parse, ReusedRequestHoldsOnlyTheNewOne)
{
    feed("POST /first?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
         "GET /second HTTP/1.0\r\n\r\n");
    ASSERT_EQ(parse_request(r, q), 1);
    EXPECT_EQ(q->nhdr, 3);
    q->body_read = 1;
    ASSERT_EQ(parse_request(r, q), 1);
    EXPECT_STREQ(q->method, "GET");
    EXPECT_STREQ(q->path, "/second");
    EXPECT_STREQ(q->query, "");
    EXPECT_EQ(q->nhdr, 0);
    EXPECT_EQ(hdr(q, "Host"), nullptr);
    EXPECT_EQ(q->content_length, -1);
    EXPECT_EQ(q->keep_alive, 0);
    EXPECT_EQ(q->body_read, 0);
    EXPECT_EQ(parse_request(r, q), 0);
}

/* ---- request bodies ---- */

class Body : public Wire {};

TEST_F(Body, ReadBody)
{
    std::string big(10000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)('A' + i % 26);
    std::string huge(100000, 'h');
    struct Row {
        const char *name;
        const char *length; // Content-Length header value, or "chunked"; null: none
        std::string body;   // bytes after the head, before the next request
        size_t cap;         // 0: dst null
        int rc;
        std::string dst;
        bool next; // a following request parses
        int reject = 0;
    };
    const Row rows[] = {
        {"longer than the form is refused unread", "10000", big, 4096, -1, "", false, 413},
        {"fits exactly", "10", "0123456789", 11, 10, "0123456789", true},
        {"one byte over is refused", "10", "0123456789", 10, -1, "", false, 413},
        {"discarded without a buffer", "10000", big, 0, 0, "", true},
        {"NUL bytes counted", "5", S("a\0b\0c"), 64, 5, S("a\0b\0c"), true},
        {"body across many receives", "100000", huge, 200000, 100000, huge, true},
        {"no Content-Length", nullptr, "", 64, 0, "", true},
        {"chunked, with extension and trailer", "chunked", "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n", 64, 5,
         "abcde", true},
        {"chunked, filling the form exactly", "chunked", "a\r\n0123456789\r\n0\r\n\r\n", 11, 10, "0123456789", true},
        {"chunked, beyond the form", "chunked", "a\r\n0123456789\r\n0\r\n\r\n", 8, -1, "", false, 413},
        {"chunked, discarded", "chunked", "a\r\n0123456789\r\n0\r\n\r\n", 0, 0, "", true},
        {"chunked, data longer than its size", "chunked", "3\r\nabcdef\r\n0\r\n\r\n", 64, -1, "", false, 400},
        {"chunked, ends early", "chunked", "a\r\n01234", 64, -1, "", false},
        {"zero length", "0", "", 64, 0, "", true},
        {"stream ends early", "100", "short", 200, -1, "", false},
        {"stream ends early while discarding", "100", "short", 0, -1, "", false},
        {"stream ends early after the stored part", "100", std::string(50, 's'), 101, -1, "", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        std::string head = "POST /b HTTP/1.1\r\n";
        if (row.length && strcmp(row.length, "chunked") == 0)
            head += "Transfer-Encoding: chunked\r\n";
        else if (row.length)
            head += std::string("Content-Length: ") + row.length + "\r\n";
        feed(head + "\r\n" + row.body + (row.next ? "GET /next HTTP/1.1\r\n\r\n" : ""));
        ASSERT_EQ(parse_request(r, q), 1);
        std::vector<char> dst(row.cap + 1, '#');
        int rc = read_body(r, q, row.cap ? dst.data() : nullptr, row.cap);
        EXPECT_EQ(rc, row.rc);
        EXPECT_EQ(q->reject, row.reject);
        EXPECT_EQ(q->body_read, 1);
        if (rc >= 0 && row.cap) {
            EXPECT_TRUE(std::string(dst.data(), (size_t)rc) == row.dst);
            EXPECT_EQ(dst[(size_t)rc], '\0');
        }
        if (row.cap) {
            EXPECT_EQ(dst[row.cap], '#');
        }
        if (row.next) {
            ASSERT_EQ(parse_request(r, q), 1);
            EXPECT_STREQ(q->path, "/next");
        }
    }
}

/* ---- host name ---- */

class Host : public Wire {};

TEST_F(Host, Reduction)
{
    struct Row {
        const char *name;
        std::string head; // header lines
        size_t cap;
        const char *out;
    };
    const Row rows[] = {
        {"port, case, dot and .local", "Host: Unit7.LOCAL.:80\r\n", 64, "unit7"},
        {".local alone stays", "Host: .local\r\n", 64, ".local"},
        {".local. loses only its dot", "Host: .local.\r\n", 64, ".local"},
        {"no Host header", "Accept: */*\r\n", 64, ""},
        {"shortest name with .local", "Host: a.local\r\n", 64, "a"},
        {".local removed once", "Host: unit7.local.local\r\n", 64, "unit7.local"},
        {"one trailing dot removed", "Host: Router..\r\n", 64, "router."},
        {"address with port", "Host: 192.168.128.1:8080\r\n", 64, "192.168.128.1"},
        {"port only", "Host: :80\r\n", 64, ""},
        {"a dot only", "Host: .\r\n", 64, ""},
        {"header name in any case, first wins", "hOsT: First\r\nHost: second\r\n", 64, "first"},
        {"cut before reducing", "Host: abcdefgh.local\r\n", 9, "abcdefgh"},
        {"cut mid-suffix", "Host: ab.local\r\n", 6, "ab.lo"},
        {"empty value", "Host: \r\n", 64, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        feed("GET / HTTP/1.1\r\n" + row.head + "\r\n");
        ASSERT_EQ(parse_request(r, q), 1);
        std::vector<char> out(row.cap + 1, '#');
        req_host(q, out.data(), row.cap);
        EXPECT_STREQ(out.data(), row.out);
        EXPECT_EQ(out[row.cap], '#');
    }
}

/* ---- responses ---- */

namespace {

// Replaces the Date header's value by "<date>" after checking that it is an
// IMF-fixdate of a moment between t0 and t1.
std::string strip_date(const std::string &wire, time_t t0, time_t t1)
{
    size_t d = wire.find("\r\nDate: ");
    if (d == std::string::npos)
        return wire + "[no Date]";
    d += 8;
    size_t e = wire.find("\r\n", d);
    std::string date = wire.substr(d, e - d);
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char wd[4] = "", mon[4] = "", zone[4] = "";
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    int n = sscanf(date.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s", wd, &tm.tm_mday, mon, &tm.tm_year,
                   &tm.tm_hour, &tm.tm_min, &tm.tm_sec, zone);
    const char *m = strstr(months, mon);
    bool good = n == 8 && date.size() == 29 && date[3] == ',' && strcmp(zone, "GMT") == 0 && m &&
                strlen(mon) == 3 && (m - months) % 3 == 0;
    if (good) {
        tm.tm_mon = (int)((m - months) / 3);
        tm.tm_year -= 1900;
        time_t t = timegm(&tm);
        struct tm back;
        gmtime_r(&t, &back);
        good = t >= t0 && t <= t1 && strcmp(wd, days[back.tm_wday]) == 0;
    }
    if (!good)
        return wire + "[bad Date: " + date + "]";
    return wire.substr(0, d) + "<date>" + wire.substr(e);
}

} // namespace

class Resp : public Wire {};

TEST_F(Resp, ExactBytes)
{
    struct Row {
        const char *name;
        int status;
        const char *type;
        std::string body;
        const char *cookie;
        const char *location;
        std::string wire;
    };
    const char *common = "Server: TarquellPlatform/1.0\r\nDate: <date>\r\n";
    // Every answer of the daemon's own forbids framing and type sniffing.
    const std::string own = "Cache-Control: no-store\r\nX-Frame-Options: DENY\r\n"
                            "Content-Security-Policy: frame-ancestors 'none'\r\n"
                            "X-Content-Type-Options: nosniff\r\n";
    const Row rows[] = {
        {"plain 200", 200, "text/plain", "123456789", nullptr, nullptr,
         std::string("HTTP/1.1 200 OK\r\n") + common +
             "Content-Type: text/plain\r\nContent-Length: 9\r\n" + own + "\r\n123456789"},
        {"redirect with cookie", 303, "text/html; charset=utf-8", "", "net_tok=ab; Path=/network; HttpOnly",
         "/network",
         std::string("HTTP/1.1 303 See Other\r\n") + common +
             "Content-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n" + own +
             "Set-Cookie: net_tok=ab; Path=/network; HttpOnly\r\nLocation: /network\r\n\r\n"},
        {"unknown status", 418, "text/plain", "", nullptr, nullptr,
         std::string("HTTP/1.1 418 \r\n") + common +
             "Content-Type: text/plain\r\nContent-Length: 0\r\n" + own + "\r\n"},
        {"location only", 302, "text/plain", "x", nullptr, "http://unit7/",
         std::string("HTTP/1.1 302 Found\r\n") + common +
             "Content-Type: text/plain\r\nContent-Length: 1\r\n" + own +
             "Location: http://unit7/\r\n\r\nx"},
        {"NUL bytes in the body", 503, "application/octet-stream", S("a\0\0b"), nullptr, nullptr,
         std::string("HTTP/1.1 503 Service Unavailable\r\n") + common +
             "Content-Type: application/octet-stream\r\nContent-Length: 4\r\n" + own + "\r\n" +
             S("a\0\0b")},
        {"long phrase", 413, "text/plain", "", nullptr, nullptr,
         std::string("HTTP/1.1 413 Request Entity Too Large\r\n") + common +
             "Content-Type: text/plain\r\nContent-Length: 0\r\n" + own + "\r\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        time_t t0 = time(nullptr);
        resp(r, row.status, row.type, row.body.data(), row.body.size(), row.cookie, row.location);
        time_t t1 = time(nullptr);
        EXPECT_EQ(strip_date(written(), t0, t1), row.wire);
    }
}

TEST_F(Resp, PageIsSentAndReleased)
{
    StrBuf page;
    sb_init(&page);
    sb_cat(&page, "<p>hi</p>");
    time_t t0 = time(nullptr);
    resp_page(r, 404, &page);
    time_t t1 = time(nullptr);
    EXPECT_EQ(page.data, nullptr);
    EXPECT_EQ(page.len, 0u);
    EXPECT_EQ(page.cap, 0u);
    EXPECT_EQ(strip_date(written(), t0, t1),
              "HTTP/1.1 404 Not Found\r\nServer: TarquellPlatform/1.0\r\nDate: <date>\r\n"
              "Content-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\nCache-Control: no-store\r\n"
              "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\n"
              "<p>hi</p>");
}

TEST_F(Resp, VanishedClientOnlyFailsTheWrite)
{
    close(peer);
    peer = -1;
    std::string body(100000, 'b');
    resp(r, 200, "text/plain", body.data(), body.size(), nullptr, nullptr);
    StrBuf page;
    sb_init(&page);
    sb_cat(&page, "x");
    resp_page(r, 200, &page);
    EXPECT_EQ(page.data, nullptr);
}

/* ---- the connection loop ---- */

namespace {

std::vector<std::string> g_seen; // written by the connection thread only while it runs

// A small handler: answers "seen <method> <path>" and does what the path
// asks for.
void test_handler(BufReader *r, Request *q)
{
    g_seen.push_back(q->path);
    std::string text = std::string("seen ") + q->method + " " + q->path;
    if (strcmp(q->path, "/silent") == 0)
        return;
    if (strcmp(q->path, "/echo") == 0) {
        char b[64];
        int n = read_body(r, q, b, sizeof b);
        if (n < 0) {
            q->keep_alive = 0;
            return;
        }
        text = std::string(b, (size_t)n);
    }
    if (strcmp(q->path, "/last") == 0)
        q->keep_alive = 0;
    resp(r, 200, "text/plain", text.data(), text.size(), nullptr, nullptr);
}

struct Reply {
    int status;
    std::string body;
};

// Reads one response; status -1 when none came.
Reply read_reply(int fd)
{
    Reply rep = {-1, ""};
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (read(fd, &c, 1) != 1)
            return rep;
        head += c;
    }
    size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos || sscanf(head.c_str(), "HTTP/1.1 %d", &rep.status) != 1)
        return rep;
    size_t n = strtoul(head.c_str() + cl + 16, nullptr, 10);
    rep.body.resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t k = read(fd, &rep.body[got], n - got);
        if (k <= 0) {
            rep.status = -1;
            return rep;
        }
        got += (size_t)k;
    }
    return rep;
}

// 1 when the server closed with nothing more sent. A socket closed with
// unread input reports a reset instead of a plain end of stream.
int closed_clean(int fd)
{
    char c;
    ssize_t n = read(fd, &c, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

} // namespace

class Conn : public testing::Test {
protected:
    int client = -1;
    pthread_t th;
    std::thread writer;
    bool running = false;

    void SetUp() override
    {
        g_seen.clear();
        g_handler = test_handler;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        client = sv[1];
        set_rcv_timeout(client, 10);
        ASSERT_EQ(pthread_create(&th, nullptr, conn_thread, (void *)(intptr_t)sv[0]), 0);
        running = true;
    }
    void TearDown() override
    {
        finish();
        if (writer.joinable())
            writer.join();
        close(client);
        g_recv_timeout_s = 300;
    }
    // Waits for the connection thread; it has closed its end by then.
    void finish(void)
    {
        if (running) {
            shutdown(client, SHUT_WR);
            pthread_join(th, nullptr);
            running = false;
        }
    }
    void send_text(const std::string &bytes) { ASSERT_EQ(write_all(client, bytes.data(), bytes.size()), 0); }
};

TEST(ConnDefaults, IdleLimitIsFiveMinutes)
{
    EXPECT_EQ(g_recv_timeout_s, 300);
}

TEST_F(Conn, KeepAliveServesRequestsInOrder)
{
    send_text("GET /a HTTP/1.1\r\n\r\nGET /b?x HTTP/1.1\r\nHost: u\r\n\r\n");
    EXPECT_EQ(read_reply(client).body, "seen GET /a");
    EXPECT_EQ(read_reply(client).body, "seen GET /b");
    send_text("HEAD /c HTTP/1.1\r\nConnection: close\r\n\r\nGET /never HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_reply(client).body, "seen HEAD /c");
    EXPECT_TRUE(closed_clean(client));
    finish();
    EXPECT_EQ(g_seen, (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST_F(Conn, Http10ClosesUnlessKeptAlive)
{
    send_text("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\nGET /c HTTP/1.0\r\n\r\n");
    EXPECT_EQ(read_reply(client).body, "seen GET /a");
    EXPECT_EQ(read_reply(client).body, "seen GET /b");
    EXPECT_TRUE(closed_clean(client));
}

TEST_F(Conn, HandlerMayEndTheConnection)
{
    send_text("GET /last HTTP/1.1\r\n\r\nGET /never HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_reply(client).body, "seen GET /last");
    EXPECT_TRUE(closed_clean(client));
    finish();
    EXPECT_EQ(g_seen.size(), 1u);
}

TEST_F(Conn, SilentHandlerKeepsTheConnection)
{
    send_text("GET /silent HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n");
    Reply rep = read_reply(client);
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, "seen GET /a");
}

TEST_F(Conn, BodyReadByTheHandler)
{
    send_text("POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_reply(client).body, "hello");
    EXPECT_EQ(read_reply(client).body, "seen GET /a");
}

TEST_F(Conn, SmallUnreadBodiesAreSkipped)
{
    send_text("POST /ignore HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"
              "POST /chunks HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nGET /\r\n0\r\n\r\n"
              "GET /next HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_reply(client).body, "seen POST /ignore");
    // A chunk that looks like a request is body, never a request of its own.
    EXPECT_EQ(read_reply(client).body, "seen POST /chunks");
    EXPECT_EQ(read_reply(client).body, "seen GET /next");
}

TEST_F(Conn, OneMebibyteBodyIsStillSkipped)
{
    writer = std::thread(send_all_bg, client,
                         "POST /big HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'b') +
                             "GET /next HTTP/1.1\r\n\r\n",
                         false);
    EXPECT_EQ(read_reply(client).body, "seen POST /big");
    EXPECT_EQ(read_reply(client).body, "seen GET /next");
}

TEST_F(Conn, LargerUnreadBodyClosesAfterTheResponse)
{
    writer = std::thread(send_all_bg, client,
                         "POST /big HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'b') +
                             "GET /next HTTP/1.1\r\n\r\n",
                         false);
    EXPECT_EQ(read_reply(client).body, "seen POST /big");
    EXPECT_TRUE(closed_clean(client));
    finish();
    EXPECT_EQ(g_seen.size(), 1u);
}

TEST_F(Conn, BodyCutShortEndsTheConnection)
{
    send_text("POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
    shutdown(client, SHUT_WR);
    EXPECT_EQ(read_reply(client).body, "seen POST /x");
    EXPECT_TRUE(closed_clean(client));
}

TEST_F(Conn, MalformedRequestsAreAnsweredAndClosed)
{
    struct Row {
        std::string raw;
        int status;
    };
    const Row bad[] = {
        {"GET /\r\n\r\n", 400},
        {"\r\nGET / HTTP/1.1\r\n\r\n", 400},
        {"GET /a\rb HTTP/1.1\r\n\r\n", 400},
        {S("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"), 400},
        {"GET / HTTP/1.1\r\nLocation: /x\rSet-Cookie: y\r\n\r\n", 400},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 40\r\n\r\nabc", 400},
    };
    for (const Row &row : bad) {
        SCOPED_TRACE(row.raw.substr(0, 40));
        TearDown();
        SetUp();
        writer = std::thread(send_all_bg, client, row.raw + "GET /after HTTP/1.1\r\n\r\n", false);
        EXPECT_EQ(read_reply(client).status, row.status);
        EXPECT_TRUE(closed_clean(client));
        finish();
        EXPECT_TRUE(g_seen.empty());
    }
}

TEST_F(Conn, ResponseToAGoneClientDoesNotStopTheServer)
{
    send_text("GET /a HTTP/1.1\r\n\r\n");
    close(client);
    client = -1;
    pthread_join(th, nullptr);
    running = false;
    EXPECT_EQ(g_seen.size(), 1u);
}

// The idle limit is lowered for this test alone; the product keeps 300 s.
class ConnIdle : public Conn {
protected:
    void SetUp() override
    {
        g_recv_timeout_s = 1;
        Conn::SetUp();
    }
};

TEST_F(ConnIdle, SilentClientIsClosedAfterTheIdleLimit)
{
    send_text("GET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_reply(client).body, "seen GET /a");
    // Nothing more is sent; the client's own 10 s limit would fail this.
    EXPECT_TRUE(closed_clean(client));
}
