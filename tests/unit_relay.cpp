// Reading the application's answer: the head parser with its limits and
// the body decoder with its three framings, fed through a socket pair.
// Anything that could be read two ways fails, and is never relayed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

#include "relay.h"
#include "upans.h"
#include "upreq.h"
#include "text.h"
#include "testutil.h"

// One answer head and what upans_read_head must make of it. The fields below ok are compared just
// when the head is both expected to parse and does, so refused rows carry zeros there.
struct HeadRow {
    const char *name;
    std::string input;
    int ok;
    int status;
    int nhdr;
    std::string last_name;  // name and value of the last stored header, if checked
    std::string last_value;
};

// Builds n lines, "H0: v" to "H63: v" for 64 and prefix H, without the blank line that ends a
// head, so a row can add more headers after them.
static std::string headers(int n, const std::string &prefix)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += prefix + std::to_string(i) + ": v\r\n";
    return s;
}

TEST(FrontUpReadHead, Table)
{
    const std::string sl = "HTTP/1.1 200 OK\r\n";
    // "X-Long: " is 8 bytes, so 8291 letters bring the line to 8299; the status line reaches the
    // same with 13 + 8286. A CR counts toward the limit: 8299 before a bare LF is accepted, and
    // the same line before CR LF is 8300 and fails.
    const std::string line8299 = "X-Long: " + std::string(8299 - 8, 'a');
    const std::string status8299 = "HTTP/1.1 200 " + std::string(8299 - 13, 'r');
    // A header with this value takes 2 + 1 + 8000 + 1 = 8004 bytes of hdr_buf, its name and value
    // with their NULs. Four take 32016 and still leave room for "C: 1"; a fifth does not fit, and
    // the head is refused rather than stored without it.
    const std::string big = std::string(8000, 'b');
    // An interim answer such as 100 or 103 is read and dropped with its headers until a final one
    // comes, so just "X: final" remains in that row. 101 is the exception and ends the head
    // itself. A header that cannot be kept, the 65th for one, fails the head, because a lost
    // Content-Length or Set-Cookie would change what the answer means. A line without a colon is
    // skipped, while a blank before the colon fails.
    HeadRow rows[] = {
        {"two headers", sl + "A: 1\r\nB:2\r\n\r\n", 1, 200, 2, "B", "2"},
        {"LF line ends", "HTTP/1.1 200 OK\nA: 1\n\n", 1, 200, 1, "A", "1"},
        {"name kept, leading blanks of value cut, trailing kept",
         sl + "Na-me: \t v a \r\n\r\n", 1, 200, 1, "Na-me", "v a "},
        {"line without colon skipped", sl + "nocolon\r\nA: 1\r\n\r\n", 1, 200, 1, "A", "1"},
        {"64 headers kept", sl + headers(64, "H") + "\r\n", 1, 200, 64, "H63", "v"},
        {"headers filling the storage kept",
         sl + "B1: " + big + "\r\nB2: " + big + "\r\nB3: " + big + "\r\nB4: " + big + "\r\nC: 1\r\n\r\n",
         1, 200, 5, "C", "1"},
        {"code without reason", "HTTP/1.1 201\r\n\r\n", 1, 201, 0, "", ""},
        {"odd code", "HTTP/1.1 599 Whatever\r\n\r\n", 1, 599, 0, "", ""},
        {"interim answers skipped",
         "HTTP/1.1 100 Continue\r\nX: interim\r\n\r\nHTTP/1.1 103 Early\r\nLink: <a>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nX: final\r\n\r\n",
         1, 200, 1, "X", "final"},
        {"interim before no content", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No\r\n\r\n", 1,
         204, 0, "", ""},
        {"status line of 8299 before LF", status8299 + "\n\r\n", 1, 200, 0, "", ""},
        {"header line of 8299 before LF", sl + line8299 + "\n\r\n", 1, 200, 1, "X-Long",
         line8299.substr(8)},
        {"switching protocols ends the head", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n", 1,
         101, 1, "Upgrade", "x"},
        {"65th header", sl + headers(65, "H") + "\r\n", 0, 0, 0, "", ""},
        {"a Set-Cookie past the 64th header", sl + headers(64, "H") + "Set-Cookie: s=1\r\n\r\n", 0, 0, 0, "",
         ""},
        {"a length past the 64th header", sl + headers(64, "H") + "Content-Length: 3\r\n\r\n", 0, 0, 0,
         "", ""},
        {"a header past the storage",
         sl + "B1: " + big + "\r\nB2: " + big + "\r\nB3: " + big + "\r\nB4: " + big + "\r\nB5: " + big +
             "\r\nC: 1\r\n\r\n",
         0, 0, 0, "", ""},
        {"blank before the colon", sl + "Name : v\r\n\r\n", 0, 0, 0, "", ""},
        {"tab before the colon", sl + "Name\t: v\r\n\r\n", 0, 0, 0, "", ""},
        {"framing name with a blank", sl + "Transfer-Encoding : chunked\r\n\r\n", 0, 0, 0, "", ""},
        {"empty name", sl + ": v\r\n\r\n", 0, 0, 0, "", ""},
        {"name not a token", sl + "Na(me): v\r\n\r\n", 0, 0, 0, "", ""},
        {"folded line", sl + "A: 1\r\n folded\r\n\r\n", 0, 0, 0, "", ""},
        {"tab-folded line", sl + "A: 1\r\n\tB: 2\r\n\r\n", 0, 0, 0, "", ""},
        {"folded line in an interim answer", "HTTP/1.1 100 Continue\r\nA: 1\r\n x\r\n\r\n" + sl + "\r\n", 0,
         0, 0, "", ""},
        {"code 99", "HTTP/1.1 99 Low\r\n\r\n", 0, 0, 0, "", ""},
        {"code of four digits", "HTTP/1.1 2000 OK\r\n\r\n", 0, 0, 0, "", ""},
        {"code with trailing junk", "HTTP/1.1 200x OK\r\n\r\n", 0, 0, 0, "", ""},
        {"not an HTTP status line", "ICY 200 OK\r\n\r\n", 0, 0, 0, "", ""},
        {"HTTP/2 status line", "HTTP/2 200 OK\r\n\r\n", 0, 0, 0, "", ""},
        {"HTTP/2.0 status line", "HTTP/2.0 200 OK\r\n\r\n", 0, 0, 0, "", ""},
        {"HTTP/1.x status line", "HTTP/1.x 200 OK\r\n\r\n", 0, 0, 0, "", ""},
        {"HTTP/1.10 status line", "HTTP/1.10 200 OK\r\n\r\n", 0, 0, 0, "", ""},
        {"protocol name in lower case", "http/1.1 200 OK\r\n\r\n", 0, 0, 0, "", ""},
        {"code not a number", "HTTP/1.1 abc\r\n\r\n", 0, 0, 0, "", ""},
        {"bare CR inside a header", sl + "A: 1\rB: 2\r\n\r\n", 0, 0, 0, "", ""},
        {"length not digits", sl + "Content-Length: abc\r\n\r\n", 0, 0, 0, "", ""},
        {"signed length", sl + "Content-Length: +5\r\n\r\n", 0, 0, 0, "", ""},
        {"lengths that disagree", sl + "Content-Length: 3\r\ncontent-length: 5\r\n\r\n", 0, 0, 0,
         "", ""},
        {"only an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", 0, 0, 0, "", ""},
        {"no space", "HTTP/1.1\r\n\r\n", 0, 0, 0, "", ""},
        {"empty status line", "\r\nHTTP/1.1 200 OK\r\n\r\n", 0, 0, 0, "", ""},
        {"nothing at all", "", 0, 0, 0, "", ""},
        {"ends mid-head", sl + "A: 1\r\n", 0, 0, 0, "", ""},
        {"ends mid-line", sl + "A: 1", 0, 0, 0, "", ""},
        {"status line of 8299 before CR LF", status8299 + "\r\n\r\n", 0, 0, 0, "", ""},
        {"header line of 8299 before CR LF", sl + line8299 + "\r\n\r\n", 0, 0, 0, "", ""},
    };
    for (HeadRow &row : rows) {
        SCOPED_TRACE(row.name);
        UpHead *h = (UpHead *)calloc(1, sizeof *h);
        // feed_reader hands back the callback's result. With 0 as second argument the stream ends
        // after the input, so a head cut short meets end of stream instead of waiting for more.
        int ok = feed_reader(row.input, 0, [&](BufReader *br) { return upans_read_head(br, h); });
        EXPECT_EQ(ok, row.ok);
        if (ok && row.ok) {
            EXPECT_EQ(h->status, row.status);
            EXPECT_EQ(h->nhdr, row.nhdr);
            // A wrong nhdr is reported without leaving the test, so the check for 0 keeps the
            // index from becoming -1.
            if (!row.last_name.empty() && h->nhdr > 0) {
                EXPECT_EQ(std::string(h->hdr_name[h->nhdr - 1]), row.last_name);
                EXPECT_EQ(std::string(h->hdr_value[h->nhdr - 1]), row.last_value);
            }
        }
        free(h);
    }
}

TEST(FrontUpReadHead, HeadersArePackedInOrder)
{
    UpHead *h = (UpHead *)calloc(1, sizeof *h);
    // The two Set-Cookie lines must stay two entries, since cookies cannot be joined with commas
    // as other repeated headers can, and "body" after the blank line must not be taken as a
    // header.
    std::string in = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\r\n"
                     "Set-Cookie: b=2\r\n\r\nbody";
    ASSERT_EQ(feed_reader(in, 0, [&](BufReader *br) { return upans_read_head(br, h); }), 1);
    ASSERT_EQ(h->nhdr, 3);
    const char *want[] = {"Content-Type", "text/plain", "Set-Cookie", "a=1", "Set-Cookie", "b=2"};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(h->hdr_name[i], want[2 * i]);
        EXPECT_STREQ(h->hdr_value[i], want[2 * i + 1]);
    }
    // Name, NUL, value, NUL, one after the other.
    EXPECT_EQ(h->hdr_name[0], h->hdr_buf);
    // "Content-Type" and its NUL take 13 bytes, so the first value starts at offset 13;
    // "text/plain" adds 11, which puts the second name at 24.
    EXPECT_EQ(h->hdr_value[0], h->hdr_buf + strlen("Content-Type") + 1);
    EXPECT_EQ(h->hdr_name[1], h->hdr_value[0] + strlen("text/plain") + 1);
    free(h);
}

struct BodyRow {
    const char *name;
    std::string input;  // a whole answer: head and body bytes
    // With 1 no end of stream follows the input, so the decoder has to find the end of the body,
    // or the fault in it, from the framing alone. Bodies that run until close, and rows cut short,
    // need 0.
    int hold;           // the application keeps its end open afterwards
    // As read_answer returns it: -2 is a refused head, -1 a head that was accepted and a body that
    // failed.
    int rc;
    std::string body;
};

static std::string pattern(size_t n)
{
    std::string s(n, '\0');
    // i * 31 alone would repeat after 256 bytes; i / 7 has then grown by 36 or 37, so bytes 256
    // apart differ and a 16384-byte piece lost or doubled does not compare equal.
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 31 + i / 7);
    return s;
}

// The whole decoded body of an answer, as the relay reads it: 0, -1 when
// the body fails, -2 when the head does.
static int read_answer(BufReader *br, UpHead *h, std::string *body)
{
    // Malformed or contradicting framing is refused here, before a body byte is decoded, which is
    // why "Content-Length: abc" gives -2.
    if (!upans_read_head(br, h))
        return -2;
    uint64_t length = 0;
    int kind = upans_body_kind(h, &length);
    BodyFrame f;
    // 536870912 is 512 MiB, the most a body may have. A length of 536870913 passes the head and
    // fails in the body, hence -1 and not -2.
    body_start(&f, kind, length, 536870912);
    // Smaller than the 100000-byte bodies, which therefore take at least seven calls and test that
    // body_next resumes inside a length or a chunk.
    char piece[16384];
    for (;;) {
        ssize_t n = body_next(br, &f, piece, sizeof piece);
        if (n < 0)
            return -1;
        // 0 ends the loop but does not by itself mean a complete body: body_done has to agree, or
        // the result is -3, which no row expects.
        if (n == 0)
            return body_done(&f) ? 0 : -3;
        body->append(piece, (size_t)n);
    }
}

TEST(FrontUpReadBody, Table)
{
    const std::string ch = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string big = pattern(100000);
    // A size or trailer line may have 127 bytes before its LF, the CR included, so "5;" with 124
    // letters passes and with 125 fails. The 512 MiB limit holds for the sum of the chunks: after
    // a first chunk of 10, 1FFFFFF7 (536870903) makes 536870913, one too many. The trailer with a
    // NUL uses the s suffix, as a plain literal would end at that NUL. 204 and 304 have no body
    // whatever their headers say; 205 is read by its framing.
    BodyRow rows[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 1, 0, "hello"},
        {"length 0 reads nothing", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nnot-body", 1, 0,
         ""},
        {"lengths that agree", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\ncontent-length: 5\r\n\r\nhello",
         1, 0, "hello"},
        {"length without digits", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nx", 1, -2, ""},
        {"lengths that disagree",
         "HTTP/1.1 200 OK\r\ncontent-length: 3\r\nContent-Length: 5\r\n\r\nabcde", 1, -2, ""},
        {"length across pieces",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 0,
         0, big},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 1, -2, ""},
        {"length past 512 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 536870913\r\n\r\nabc", 1, -1,
         ""},
        {"length longer than the stream", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 0,
         -1, ""},
        {"chunk with extension and trailers",
         ch + "1a;name=val\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-T: 1\r\nY-T: 2\r\n\r\n", 1, 0,
         "abcdefghijklmnopqrstuvwxyz"},
        {"chunked in any case", "HTTP/1.1 200 OK\r\nTransfer-Encoding: ChUnKeD\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 1, 0,
         "abc"},
        {"chunked after another coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         1, -2, ""},
        {"a coding that ends in chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\nabc", 1, -2,
         ""},
        {"another coding with a length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nabc", 1, -2, ""},
        {"trailer of a bare CR", ch + "0\r\n\r\r\n", 1, -1, ""},
        {"trailer without a colon", ch + "0\r\nX-T 1\r\n\r\n", 1, -1, ""},
        {"trailer with a NUL", ch + "0\r\nX-T: a\0b\r\n\r\n"s, 1, -1, ""},
        {"trailer with a blank before its colon", ch + "0\r\nX-T : 1\r\n\r\n", 1, -1, ""},
        {"folded trailer", ch + "0\r\nX-T: 1\r\n more\r\n\r\n", 1, -1, ""},
        {"upper-case hex", ch + "A\r\n0123456789\r\n0\r\n\r\n", 1, 0, "0123456789"},
        {"blank before the extension", ch + "3 ;x\r\nabc\r\n0\r\n\r\n", 1, 0, "abc"},
        {"data longer than its size", ch + "3\r\nabcdef\r\n0\r\n\r\n", 1, -1, ""},
        {"line after the data not empty", ch + "5\r\nhelloXY\r\n0\r\n\r\n", 1, -1, ""},
        {"blanks before the size", ch + "  3\r\nabc\r\n0\r\n\r\n", 1, -1, ""},
        {"LF without CR", ch + "3\nabc\r\n0\r\n\r\n", 1, -1, ""},
        {"size line without digits", ch + "zz\r\n\r\n", 1, -1, ""},
        {"size written 0x", ch + "0x10\r\n0123456789abcdef\r\n0\r\n\r\n", 1, -1, ""},
        {"size line of 127", ch + "5;" + std::string(124, 'x') + "\r\nhello\r\n0\r\n\r\n", 1, 0,
         "hello"},
        {"size line of 128", ch + "5;" + std::string(125, 'x') + "\r\nhello\r\n0\r\n\r\n", 1, -1,
         ""},
        {"trailer line of 127", ch + "0\r\nX: " + std::string(123, 'y') + "\r\n\r\n", 1, 0, ""},
        {"trailer line of 128", ch + "0\r\nX: " + std::string(124, 'y') + "\r\n\r\n", 1, -1, ""},
        {"chunk across pieces", ch + "186a0\r\n" + big + "\r\n0\r\n\r\n", 0, 0, big},
        {"many chunks", ch + "1\r\na\r\n2\r\nbc\r\n3\r\ndef\r\n0\r\n\r\n", 1, 0, "abcdef"},
        {"negative size", ch + "-5\r\nhello\r\n0\r\n\r\n", 1, -1, ""},
        {"size past 512 MiB", ch + "20000001\r\n", 1, -1, ""},
        {"sizes adding up past 512 MiB", ch + "a\r\n0123456789\r\n1FFFFFF7\r\n", 1, -1, ""},
        {"huge hex size", ch + "ffffffffffffffffffffffff\r\n", 1, -1, ""},
        {"ends mid-chunk", ch + "10\r\nonly-part", 0, -1, ""},
        {"ends before the line after the data", ch + "5\r\nhello", 0, -1, ""},
        {"ends before the last chunk", ch + "5\r\nhello\r\n", 0, -1, ""},
        {"ends in the trailers", ch + "0\r\nX-T: 1\r\n", 0, -1, ""},
        {"until close", "HTTP/1.1 200 OK\r\n\r\nstream until close", 0, 0, "stream until close"},
        {"until close, nothing", "HTTP/1.1 200 OK\r\n\r\n", 0, 0, ""},
        {"until close across pieces", "HTTP/1.0 200 OK\r\n\r\n" + big, 0, 0, big},
        {"204 ignores its length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", 1,
         0, ""},
        {"204 ignores chunking", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n",
         1, 0, ""},
        {"304 without framing", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", 1, 0, ""},
        {"205 has a body", "HTTP/1.1 205 Reset\r\nContent-Length: 2\r\n\r\nok", 1, 0, "ok"},
    };
    for (BodyRow &row : rows) {
        SCOPED_TRACE(row.name);
        UpHead *h = (UpHead *)calloc(1, sizeof *h);
        std::string got;
        int rc = feed_reader(row.input, row.hold, [&](BufReader *br) { return read_answer(br, h, &got); });
        EXPECT_EQ(rc, row.rc);
        if (rc == 0 && row.rc == 0) {
            EXPECT_EQ(got.size(), row.body.size());
            // Compared as a bool, so a mismatch does not print 100000 bytes; the size check above
            // tells a short body from a garbled one.
            EXPECT_TRUE(got == row.body);
        }
        free(h);
    }
}

TEST(FrontUpCookie, LoginCookieNeverForwarded)
{
    struct Row {
        const char *in;
        // 0 when removing the login cookie leaves nothing to send; an empty input, where nothing
        // was removed, still gives 1.
        int kept;
        const char *out;
    };
    // The name must match net_tok exactly, case included, once blanks around it are cut: net_tokx,
    // xnet_tok and NET_TOK stay, " net_tok =abc" goes. Kept pairs are copied byte for byte, so
    // "a=1;  net_tok=abc  ;\tb=2 " becomes "a=1;\tb=2 ". When the first pair is dropped, the next
    // one moves to the front without its separator and leading blank.
    const Row rows[] = {
        {"a=1", 1, "a=1"},
        {"a=1; b=2", 1, "a=1; b=2"},
        {";a=1;;b=2 ", 1, ";a=1;;b=2 "},
        {"net_tok=abc", 0, ""},
        {"net_tok=", 0, ""},
        {"net_tok=abc; ", 0, ""},
        {"net_tok=a; net_tok=b", 0, ""},
        {"a=1; net_tok=abc", 1, "a=1"},
        {"net_tok=abc; a=1", 1, "a=1"},
        {"a=1;net_tok=abc;b=2", 1, "a=1;b=2"},
        {"a=\"x;y\"; net_tok=abc", 1, "a=\"x;y\""},
        {"a=1;  net_tok=abc  ;\tb=2 ", 1, "a=1;\tb=2 "},
        {" net_tok =abc; a=1", 1, "a=1"},
        {"\tnet_tok=abc;b=2", 1, "b=2"},
        {"net_tok=abc;;a=1", 1, "a=1"},
        {"net_tokx=1; xnet_tok=2; NET_TOK=3", 1, "net_tokx=1; xnet_tok=2; NET_TOK=3"},
        {"a=net_tok=1; net_tok=2", 1, "a=net_tok=1"},
        {"", 1, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        char buf[256];
        FixedBuf o = {buf, buf + sizeof buf, 0};
        EXPECT_EQ(upreq_cookie(guarded_copy(row.in), &o), row.kept);
        EXPECT_EQ(std::string(buf, (size_t)(o.p - buf)), row.out);
        EXPECT_TRUE(out_ok(&o));
    }
}
