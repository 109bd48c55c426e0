// The framing rules on their own: chunk size lines and Content-Length
// values, each input ending right before an unreadable page, and the
// decoder fed piece by piece through a socket pair.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "body.h"
#include "reader.h"
#include "testutil.h"

// The rows pin down the grammar of a size line: hex digits in either case come first, then the end
// or a semicolon, with blanks allowed only in front of that semicolon. So "5 ;ext" gives 5 while
// "5 " is refused with -1. Leading zeros cost nothing however many there are; what counts is the
// value, where fifteen f's still pass and 1 followed by fifteen zeros, 2^60, does not. A control
// byte inside the extension spoils the line too.
TEST(ChunkSizeLine, Table)
{
    struct Row {
        const char *line;
        int64_t size;
    };
    const Row rows[] = {
        {"0", 0},
        {"1a", 26},
        {"1A", 26},
        {"00000010", 16},
        {"ffffffffffffff", 0xffffffffffffffLL},
        {"5;name=value", 5},
        {"5 ;ext", 5},
        {"5\t;ext", 5},
        {"5;", 5},
        {"", -1},
        {";ext", -1},
        {" 5", -1},
        {"+5", -1},
        {"-5", -1},
        {"0x10", -1},
        {"zz", -1},
        {"5 5", -1},
        {"5 ", -1},
        {"00000000000000005", 5},
        {"0000000000000000000000000000000000000000000000000000000000000000", 0},
        {"0000000000000000fffffffffffffff", 0xfffffffffffffffLL},
        {"1000000000000000", -1}, // past what any body may hold
        {"00001000000000000000", -1},
        {"ffffffffffffffffffff", -1},
        {"5;ext\x01", -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        // The length passed leaves out the NUL, which is still readable; a parser that runs on
        // beyond it hits the guard page.
        char *in = guarded_copy(row.line);
        EXPECT_EQ(chunk_size_line(in, strlen(row.line)), row.size);
    }
}

// A value may be a list as long as its members agree: "5, 5 ,5" gives 5, while "3, 40" and a list
// with an empty member are refused. Digits too large for the type are no error but settle at
// INT64_MAX, which leaves it to a later limit to turn the body away.
TEST(BodyLength, Table)
{
    struct Row {
        const char *value;
        int rc;
        int64_t length;
    };
    const Row rows[] = {
        {"0", 0, 0},
        {"42", 0, 42},
        {"007", 0, 7},
        {" 5 ", 0, 5},
        {"5,5", 0, 5},
        {"5, 5 ,5", 0, 5},
        {"99999999999999999999999", 0, INT64_MAX},
        {"", -1, 0},
        {"-5", -1, 0},
        {"+5", -1, 0},
        {"5 5", -1, 0},
        {"abc", -1, 0},
        {"3xyz", -1, 0},
        {"3, 40", -1, 0},
        {"5,", -1, 0},
        {",5", -1, 0},
        {"0x10", -1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        // No row expects -7, so a call that reports success without storing a length fails the
        // comparison below.
        int64_t got = -7;
        EXPECT_EQ(body_length(guarded_copy(row.value), &got), row.rc);
        // A refused value promises nothing about the length, so the 0 in those rows is only a
        // filler.
        if (row.rc == 0) {
            EXPECT_EQ(got, row.length);
        }
    }
}

// Decodes `wire` with the given framing, handing out at most `piece`
// bytes per call: the decoded text, or "!" and the failure.
static std::string decode(const std::string &wire, int kind, uint64_t length, uint64_t limit, size_t piece)
{
    std::string out;
    // The callback's return value goes unused; the outcome travels through out, captured by
    // reference.
    feed_reader(wire, 0, [&](BufReader *r) {
        BodyFrame f;
        body_start(&f, kind, length, limit);
        std::string buf(piece, '\0');
        for (;;) {
            ssize_t n = body_next(r, &f, &buf[0], piece);
            if (n < 0) {
                // Replaces what was decoded so far, so a body that breaks after "abc" compares as
                // the bare failure and its earlier bytes are not checked.
                out = "!" + std::to_string(f.fail);
                return 0;
            }
            // Zero has to mean the end of the body, so body_done must agree; a reader that merely
            // ran dry shows up as "!not done".
            if (n == 0) {
                if (!body_done(&f))
                    out = "!not done";
                return 0;
            }
            out.append(buf, 0, (size_t)n);
        }
    });
    return out;
}

TEST(BodyNext, FramingsPieceByPiece)
{
    // A decoder that fails early closes its end while the writer still writes.
    signal(SIGPIPE, SIG_IGN);
    // Same shape as the failure text decode builds, so a row's want compares directly with either
    // a body or a failure.
    const std::string malformed = "!" + std::to_string(BODY_MALFORMED);
    const std::string cut = "!" + std::to_string(BODY_CUT);
    const std::string large = "!" + std::to_string(BODY_TOO_LARGE);
    struct Row {
        const char *name;
        std::string wire;
        int kind;
        uint64_t length;
        uint64_t limit;
        std::string want;
    };
    // Sizes on the wire are hex: "10" announces 16 bytes, so "abc" leaves that chunk cut. A limit
    // equal to the total passes, as 3 does for "abc", while a further chunk of one byte makes 4
    // and is too large. Bytes after the body, such as ", more" or "rest", must not show up in the
    // result.
    const Row rows[] = {
        {"length", "hello, more", BODY_LENGTH, 5, 100, "hello"},
        {"length cut short", "hel", BODY_LENGTH, 5, 100, cut},
        {"length past the limit", "hello", BODY_LENGTH, 5, 4, large},
        {"chunks with extension and trailers", "3;a=b\r\nabc\r\n4\r\ndefg\r\n0\r\nT: 1\r\n\r\nrest",
         BODY_CHUNKED, 0, 100, "abcdefg"},
        {"chunks reaching the limit exactly", "3\r\nabc\r\n0\r\n\r\n", BODY_CHUNKED, 0, 3, "abc"},
        {"chunks past the limit", "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", BODY_CHUNKED, 0, 3, large},
        {"data longer than its size", "3\r\nabcdef\r\n0\r\n\r\n", BODY_CHUNKED, 0, 100, malformed},
        {"LF alone after the data", "3\r\nabc\n0\r\n\r\n", BODY_CHUNKED, 0, 100, malformed},
        {"LF alone after the size", "3\nabc\r\n0\r\n\r\n", BODY_CHUNKED, 0, 100, malformed},
        {"trailer line without CR", "0\r\nT: 1\n\r\n", BODY_CHUNKED, 0, 100, malformed},
        {"trailers past their limit", "0\r\n" + std::string(70, 'T') + "\r\n" + [] {
             std::string t;
             // Each line is well formed and 73 bytes long with its CR LF, so 130 of them make 9490
             // bytes; it is the trailers together that are refused, not a single line.
             for (int i = 0; i < 130; i++)
                 t += "X-Trailer: " + std::string(60, 'v') + "\r\n";
             return t;
         }() + "\r\n",
         BODY_CHUNKED, 0, 100, malformed},
        {"cut inside a chunk", "10\r\nabc", BODY_CHUNKED, 0, 100, cut},
        {"cut before the last chunk", "3\r\nabc\r\n", BODY_CHUNKED, 0, 100, cut},
        {"until close", "all of it", BODY_CLOSE, 0, 100, "all of it"},
        {"until close past the limit", "all of it", BODY_CLOSE, 0, 4, large},
        {"none", "ignored", BODY_NONE, 0, 0, ""},
    };
    for (const Row &row : rows) {
        // Pieces of one and two bytes make body_next stop inside a chunk and resume from the state
        // in BodyFrame, while 4096 has room for the whole body of any row. The outcome must be the
        // same for all three, failures included.
        for (size_t piece : {(size_t)1, (size_t)2, (size_t)4096}) {
            SCOPED_TRACE(std::string(row.name) + " / pieces of " + std::to_string(piece));
            EXPECT_EQ(decode(row.wire, row.kind, row.length, row.limit, piece), row.want);
        }
    }
}

// A limit lowered below what was already taken (the skip after a handler
// that read much of a body) allows nothing more: no wrap to a limit of
// almost 2^64.
TEST(BodyNext, ALimitBelowTheTotalAllowsNothingMore)
{
    for (int kind : {BODY_LENGTH, BODY_CHUNKED, BODY_CLOSE}) {
        SCOPED_TRACE(kind);
        // Both wires carry twenty body bytes. In the chunked one "a" is hex for 10, so the first
        // call's ten bytes end exactly where the first chunk does.
        std::string wire = kind == BODY_CHUNKED ? "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n"
                                                : "01234567890123456789";
        int r = feed_reader(wire, 0, [&](BufReader *br) {
            BodyFrame f;
            body_start(&f, kind, 20, 100);
            char buf[10];
            ssize_t n = body_next(br, &f, buf, sizeof buf);
            // Kept apart from the -1 expected below, so a first read that goes wrong cannot pass
            // for the refusal under test.
            if (n != 10)
                return -100;
            // Ten bytes are already taken, so the room left would be 5 - 10, which unsigned
            // arithmetic turns into 2^64 - 5.
            f.limit = 5;
            return (int)body_next(br, &f, buf, sizeof buf);
        });
        EXPECT_EQ(r, -1);
    }
}

// The framing headers of a head, read by the one rule set that requests
// and answers share.
TEST(Framing, RequestsAndAnswers)
{
    // Each row holds two verdicts on the same headers, since a request is refused with a status
    // where an answer gets a body kind or -1.
    struct Row {
        const char *name;
        Headers hs;
        int request;    // 0 (body follows its framing) or the refusing status
        int answer;     // BodyKind of a 200 answer, -1 for a bad length or codings but chunked
        int64_t length; // agreed length, -1 for none
    };
    // The two sides differ over chunked together with a length: a request gets 400, while an
    // answer is still read as chunked. A length beside an unknown coding also gives 400 rather
    // than 501, so that conflict outranks the coding. An empty list member is skipped, as in
    // ",chunked,", but one made of a blank counts as a coding and is refused.
    const Row rows[] = {
        {"nothing", {}, 0, BODY_CLOSE, -1},
        {"length", {{"Content-Length", "5"}}, 0, BODY_LENGTH, 5},
        {"lengths that agree", {{"Content-Length", "5, 5"}, {"content-length", "5"}}, 0, BODY_LENGTH, 5},
        {"lengths that disagree", {{"Content-Length", "5"}, {"Content-Length", "6"}}, 400, -1, 5},
        {"length not digits", {{"Content-Length", "+5"}}, 400, -1, -1},
        {"chunked", {{"Transfer-Encoding", "chunked"}}, 0, BODY_CHUNKED, -1},
        {"chunked any case, blanks", {{"transfer-encoding", " ChunKed "}}, 0, BODY_CHUNKED, -1},
        {"chunked with a length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, 400,
         BODY_CHUNKED, 3},
        {"chunked twice", {{"Transfer-Encoding", "chunked, chunked"}}, 501, -1, -1},
        {"chunked over two headers", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 501,
         -1, -1},
        {"another coding first", {{"Transfer-Encoding", "gzip, chunked"}}, 501, -1, -1},
        {"another coding alone", {{"Transfer-Encoding", "identity"}}, 501, -1, -1},
        {"a coding that ends in chunked", {{"Transfer-Encoding", "xchunked"}}, 501, -1, -1},
        {"chunked then another", {{"Transfer-Encoding", "chunked, gzip"}}, 501, -1, -1},
        {"another coding and a length", {{"Transfer-Encoding", "identity"}, {"Content-Length", "2"}}, 400,
         -1, 2},
        {"empty coding list", {{"Transfer-Encoding", ""}}, 501, -1, -1},
        {"empty members skipped", {{"Transfer-Encoding", ",chunked,"}}, 0, BODY_CHUNKED, -1},
        {"blank member is a coding", {{"Transfer-Encoding", "chunked, ,"}}, 501, -1, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Framing f;
        // The notes add up in f, one call per header, which is how "5, 5" in one header and "5" in
        // another can be found to agree. Each row therefore needs a freshly initialised f.
        framing_init(&f);
        for (const auto &h : row.hs)
            framing_note(&f, h.first.c_str(), h.second.c_str());
        BodyFrame b;
        EXPECT_EQ(framing_request(&f, &b, 100), row.request);
        // No row expects 99, so an answer of kind BODY_LENGTH has to store its own length to pass.
        uint64_t length = 99;
        EXPECT_EQ(framing_answer(&f, 200, &length), row.answer);
        if (row.answer == BODY_LENGTH) {
            EXPECT_EQ((int64_t)length, row.length);
        }
        // Once the lengths are bad, f.length is not compared, so the 5 in the row of disagreeing
        // lengths goes unchecked. A length that is merely overruled by chunked is still noted and
        // must be 3.
        if (!f.length_bad) {
            EXPECT_EQ(f.length, row.length);
        }
        // Without a body by its status, an answer's framing headers say nothing.
        for (int status : {101, 204, 304})
            EXPECT_EQ(framing_answer(&f, status, &length), BODY_NONE);
    }
}
