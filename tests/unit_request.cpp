// The request parser, request bodies and host reduction over a real
// socket pair.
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

#include "request.h"
#include "testutil.h"
#include "text.h"

namespace {

// Joins header lines with CR LF and adds the blank line that ends the head, so nothing can be
// appended as a header afterwards.
std::string hdrs(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += l + "\r\n";
    return s + "\r\n";
}

} // namespace

/* ---- request parsing ---- */

struct ParseRow {
    const char *name;
    std::string raw;
    int ok;
    const char *method;
    std::string target;
    std::string path;
    // Text after the first ?, so "/a?b?c" gives "b?c"; a later ? belongs to the query.
    std::string query;
    // 1 by default, 0 for HTTP/1.0 in exactly that spelling, and then changed by the first
    // Connection header: a keep-alive or close in its list, in any case, decides.
    int wants_keep;
    // -1 when the request states no length, which includes a chunked one. A number too large for
    // the type is clamped to INT64_MAX rather than refused.
    int64_t content_length;
    // An absolute-form target counts here as well: its host is stored as a Host header, so such a
    // request without header lines of its own has 1.
    int nhdr;
    int reject;        // with ok 0: the status answered, 0 for a silent close
};

class Parse : public WireTest {};

TEST_F(Parse, RequestLinesAndHeads)
{
    // 8251 bytes. Cut to 8191 it is accepted, whole it is answered with 414.
    const std::string long_target = "/" + std::string(8250, 't');
    // "GET /" and " HTTP/1.1" are 14 bytes, so 8285 letters make 8299. Both rows that use it add
    // one byte before the LF, a leading x or a CR, and get 414.
    const std::string line8299 = "GET /" + std::string(8299 - 14, 'a') + " HTTP/1.1";
    // 3 + 8296 = 8299 bytes, accepted before a bare LF; one more v gives 431.
    const std::string hline8299 = "X: " + std::string(8299 - 3, 'v');
    // The query copy holds 4095 characters and is cut without a refusal, while the target keeps
    // all 5002 bytes.
    const std::string big_query = "/?" + std::string(5000, 'q');
    // Refusals carry a status for their cause: 414 for a long target or request line, 431 for a
    // long header line, 501 for an HTTP/1.1 transfer coding other than a single chunked, 417 for
    // an unknown expectation, 400 for the malformed rest. 0 stands where the stream ended before
    // the head was whole. Ambiguous framing is refused, not resolved: chunked with a length, or
    // lengths 3 and 40, gives 400, while 7 repeated as 7 is taken as one. Up to four empty lines
    // before the request line are skipped; a fifth gives 400.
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
         "/status?x=1", "/status", "x=1", 1, -1, 1, 0},
        {"absolute form without a path", "GET HTTP://unit7?q HTTP/1.1\r\n\r\n", 1, "GET", "/?q", "/", "q", 1,
         -1, 1, 0},
        {"absolute form naming only a host", "GET http://unit7 HTTP/1.1\r\n\r\n", 1, "GET", "/", "/", "", 1, -1,
         1, 0},
        {"absolute form naming a host and port", "GET http://unit7:8080 HTTP/1.1\r\n\r\n", 1, "GET", "/", "/", "",
         1, -1, 1, 0},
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
        {"tab in the target", "GET /a\tb HTTP/1.1\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"tab ending the target", "GET /a\t HTTP/1.1\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"DEL in the target", "GET /a\x7f HTTP/1.1\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"escape byte in the target", "GET /a\x1b[0m HTTP/1.1\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"blank line first", "\r\nGET / HTTP/1.1\r\n\r\n", 1, "GET", "/", "/", "", 1, -1, 0, 0},
        {"bare LF first", "\nGET / HTTP/1.1\r\n\r\n", 1, "GET", "/", "/", "", 1, -1, 0, 0},
        {"four empty lines first", "\r\n\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", 1, "GET", "/", "/", "", 1, -1, 0, 0},
        {"five empty lines first", "\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"asterisk with OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", 1, "OPTIONS", "*", "*", "", 1, -1, 0, 0},
        {"asterisk with GET", "GET * HTTP/1.1\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"asterisk with POST", "POST * HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"absolute form with a user", "GET http://me@unit7/ HTTP/1.1\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"absolute form with an empty host", "GET http:///x HTTP/1.1\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"absolute form with a blank host", "GET http://a%20b/x HTTP/1.1\r\n\r\n", 1, "GET", "/x", "/x", "", 1, -1, 1, 0},
        {"two Host headers alike", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"two Host headers in any case", "GET / HTTP/1.1\r\nHost: a\r\nhOST: b\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"Host as a list", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"Host with a blank inside", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"Host with a user", "GET / HTTP/1.1\r\nHost: me@a\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"two Hosts beside an absolute form", "GET http://a/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"HTTP/1.0 chunked", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
        {"HTTP/1.0 with another coding", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", 0, "", "", "", "", 0, 0, 0, 400},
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
        // A refused request can leave unread bytes behind, which the next row would parse as its
        // own start, so the fixture is rebuilt for each row.
        TearDown();
        SetUp();
        feed(row.raw);
        int ok = req_parse(r, q);
        ASSERT_EQ(ok, row.ok);
        if (!ok) {
            EXPECT_EQ(q->reject, row.reject);
            continue;
        }
        EXPECT_STREQ(q->method, row.method);
        EXPECT_EQ(std::string(q->target), row.target);
        EXPECT_EQ(std::string(q->path), row.path);
        EXPECT_EQ(std::string(q->query), row.query);
        EXPECT_EQ(q->wants_keep, row.wants_keep);
        EXPECT_EQ(q->content_length, row.content_length);
        EXPECT_EQ(q->nhdr, row.nhdr);
        // Parsing stops at the blank line; reading or dropping the body is left to req_read_body,
        // which sets this to 1.
        EXPECT_EQ(q->body_read, 0);
    }
}

TEST_F(Parse, HeaderNamesAndValues)
{
    // The blanks after a colon are cut and the ones at the end of a value stay. The second
    // x-spaced is stored as an entry of its own, neither joined to the first nor replacing it.
    feed("GET / HTTP/1.1\r\n"
         "Host: unit7\r\n"
         "X-Spaced: v\r\n"
         "X-Tabs:\t  value with end blanks  \r\n"
         "X-Empty:\r\n"
         "X-Colons: a:b:c\r\n"
         "x-spaced: second\r\n"
         "\r\n");
    ASSERT_EQ(req_parse(r, q), 1);
    ASSERT_EQ(q->nhdr, 6);
    const char *names[] = {"Host", "X-Spaced", "X-Tabs", "X-Empty", "X-Colons", "x-spaced"};
    const char *values[] = {"unit7", "v", "value with end blanks  ", "", "a:b:c", "second"};
    for (int i = 0; i < 6; i++) {
        EXPECT_STREQ(q->hdr_name[i], names[i]);
        EXPECT_STREQ(q->hdr_value[i], values[i]);
    }
    // Names and values lie packed in arrival order in the storage.
    EXPECT_EQ(q->hdr_name[0], q->hdr_buf);
    // "Host" with its NUL takes 5 bytes and "unit7" with its NUL 6, so the next name starts at 5 +
    // 6 = 11.
    EXPECT_EQ(q->hdr_value[0], q->hdr_buf + 5);
    EXPECT_EQ(q->hdr_name[1], q->hdr_buf + 11);

    struct Row {
        const char *name;
        const char *value;
    };
    // Lookup ignores case and gives the first match, so x-spaced finds "v" and not "second". A
    // present header with no value gives an empty string and an absent one null, and callers have
    // to keep the two apart. The name is matched whole: a trailing blank finds nothing.
    const Row rows[] = {
        {"HOST", "unit7"}, {"host", "unit7"}, {"x-spaced", "v"}, {"X-Spaced ", nullptr},
        {"x-empty", ""},   {"", nullptr},     {"Cookie", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const char *v = req_header(q, row.name);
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
    ASSERT_EQ(req_parse(r, q), 1);
    EXPECT_EQ(q->nhdr, 64);
    EXPECT_STREQ(q->hdr_name[63], "H63");
    TearDown();
    SetUp();
    // The 65th line is one that matters. Were it dropped, the POST would seem to have no body, and
    // the five bytes it announces would be read as the start of the next request.
    lines.push_back("Content-Length: 5");
    feed("POST / HTTP/1.1\r\n" + hdrs(lines));
    EXPECT_EQ(req_parse(r, q), 0);
    EXPECT_EQ(q->reject, 431);
}

TEST_F(Parse, HeaderStorageLimit)
{
    // Four headers of 8004 stored bytes each leave 752 bytes.
    std::vector<std::string> lines;
    // "A1", a NUL, 8000 letters and a NUL are 8004 bytes; four such headers take 32016 of the
    // 32768 in hdr_buf.
    for (int i = 1; i <= 4; i++)
        lines.push_back("A" + std::to_string(i) + ": " + std::string(8000, (char)('a' + i)));
    lines.push_back("D: " + std::string(749, 'd')); // 752 bytes: fills it exactly
    feed("GET / HTTP/1.1\r\n" + hdrs(lines));
    ASSERT_EQ(req_parse(r, q), 1);
    ASSERT_EQ(q->nhdr, 5);
    // The value's 749 letters and its NUL end on the last byte of hdr_buf, after the 2 bytes of
    // "D" and its NUL.
    EXPECT_EQ(q->hdr_value[4] + 750, q->hdr_buf + sizeof q->hdr_buf);
    TearDown();
    SetUp();
    lines.back() = "D: " + std::string(750, 'd');   // one byte too many
    feed("GET / HTTP/1.1\r\n" + hdrs(lines));
    EXPECT_EQ(req_parse(r, q), 0);
    EXPECT_EQ(q->reject, 431);
}

TEST_F(Parse, ReusedRequestHoldsOnlyTheNewOne)
{
    // Two requests back to back on one stream. The first has an empty body, so the second request
    // line follows its blank line directly and can be parsed without req_read_body in between.
    feed("POST /first?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
         "GET /second HTTP/1.0\r\n\r\n");
    ASSERT_EQ(req_parse(r, q), 1);
    EXPECT_EQ(q->nhdr, 3);
    // Set by hand as if a body had been read, to see the next req_parse put it back to 0.
    q->body_read = 1;
    ASSERT_EQ(req_parse(r, q), 1);
    EXPECT_STREQ(q->method, "GET");
    EXPECT_STREQ(q->path, "/second");
    EXPECT_STREQ(q->query, "");
    EXPECT_EQ(q->nhdr, 0);
    EXPECT_EQ(req_header(q, "Host"), nullptr);
    EXPECT_EQ(q->content_length, -1);
    EXPECT_EQ(q->wants_keep, 0);
    EXPECT_EQ(q->body_read, 0);
    EXPECT_EQ(req_parse(r, q), 0);
}

/* ---- request bodies ---- */

class Body : public WireTest {};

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
        // Size of the destination with one byte for a closing NUL: a body of 10 fits in 11 and is
        // refused at 10.
        size_t cap;         // 0: dst null
        int rc;
        std::string dst;
        // True where the body is used up to its last byte, which leaves the stream at the start of
        // the next request. After a failure that position is not reached, so no request follows.
        bool next; // a following request parses
        // 413 for a body too large for the buffer, 400 for broken chunk framing. A stream that
        // ends early keeps 0: there is no complete request to answer.
        int reject = 0;
    };
    // A stated length is enough to refuse a body before reading it, as in the first row. A chunked
    // one has no total in advance, so its size is known chunk by chunk: 3 and 2 make "abcde", and
    // extension and trailer are read but not stored. Discarding is not bound by cap: 10000 bytes
    // go by with a null destination.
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
        ASSERT_EQ(req_parse(r, q), 1);
        // One byte more than cap, so index cap exists and its '#' shows a write past the end; with
        // cap 0 the vector still is not empty.
        std::vector<char> dst(row.cap + 1, '#');
        int rc = req_read_body(r, q, row.cap ? dst.data() : nullptr, row.cap);
        EXPECT_EQ(rc, row.rc);
        EXPECT_EQ(q->reject, row.reject);
        // Set after failures too, so a caller cannot take a refused body for one still to be read.
        EXPECT_EQ(q->body_read, 1);
        if (rc >= 0 && row.cap) {
            EXPECT_TRUE(std::string(dst.data(), (size_t)rc) == row.dst);
            EXPECT_EQ(dst[(size_t)rc], '\0');
        }
        if (row.cap) {
            EXPECT_EQ(dst[row.cap], '#');
        }
        if (row.next) {
            // A body read one byte short or long would spoil this request line, so parsing it
            // checks that the framing was followed exactly.
            ASSERT_EQ(req_parse(r, q), 1);
            EXPECT_STREQ(q->path, "/next");
        }
    }
}

/* ---- host name ---- */

class Host : public WireTest {};

TEST_F(Host, Reduction)
{
    struct Row {
        const char *name;
        std::string head; // header lines
        size_t cap;
        const char *out;
    };
    // The port goes first, then one trailing dot, then one .local, with letters lower-cased on the
    // way: "Unit7.LOCAL.:80" loses ":80", then ".", then ".LOCAL", and gives "unit7". The suffix
    // is removed just when a name remains before it, so ".local" stays. The cut to cap comes
    // before all of this: at 6 bytes "ab.local" is "ab.lo", which no longer ends in .local.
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
        {"header name in any case", "hOsT: First\r\n", 64, "first"},
        {"cut before reducing", "Host: abcdefgh.local\r\n", 9, "abcdefgh"},
        {"cut mid-suffix", "Host: ab.local\r\n", 6, "ab.lo"},
        {"empty value", "Host: \r\n", 64, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        feed("GET / HTTP/1.1\r\n" + row.head + "\r\n");
        ASSERT_EQ(req_parse(r, q), 1);
        std::vector<char> out(row.cap + 1, '#');
        // A missing Host header gives an empty string, the same as an empty value or ":80", so out
        // alone does not tell these apart.
        req_host(q, out.data(), row.cap);
        EXPECT_STREQ(out.data(), row.out);
        EXPECT_EQ(out[row.cap], '#');
    }
}


// HTTP says the host of an absolute-form target wins over any Host header:
// every rule that reads the host, and the application, see the target's.
TEST_F(Host, AbsoluteFormNamesTheHost)
{
    struct Row {
        const char *name;
        std::string raw;
        const char *host;  // Host header as the parser leaves it
        const char *reduced;
    };
    // The second row sends no Host header, yet one is found: the parser stores the target's host,
    // with port and case as sent, and the reduction to "unit7" is left to req_host. The header
    // lookup gives the first match, so the target's host has to be what it finds even when the
    // client sent another.
    const Row rows[] = {
        {"target's host over the header", "GET http://evil.example/status HTTP/1.1\r\nHost: unit7\r\n\r\n",
         "evil.example", "evil.example"},
        {"target's host and port without a header", "GET http://Unit7.local:80/ HTTP/1.1\r\n\r\n",
         "Unit7.local:80", "unit7"},
        {"https form too", "GET https://router/x HTTP/1.1\r\nHost: unit7\r\n\r\n", "router", "router"},
        {"origin form keeps the header", "GET /status HTTP/1.1\r\nHost: unit7\r\n\r\n", "unit7", "unit7"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        feed(row.raw);
        ASSERT_EQ(req_parse(r, q), 1);
        ASSERT_NE(req_header(q, "Host"), nullptr);
        EXPECT_STREQ(req_header(q, "Host"), row.host);
        char out[64];
        req_host(q, out, sizeof out);
        EXPECT_STREQ(out, row.reduced);
    }
}
