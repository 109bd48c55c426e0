// The buffered reader over a real socket pair: lines, exact reads and pieces.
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

#include "reader.h"
#include "testutil.h"

/* ---- buffered reader ---- */

class BrLine : public WireTest {};

TEST_F(BrLine, Table)
{
    struct Row {
        const char *name;
        std::string in; // then end of stream
        // Size passed to br_line, with room for the closing NUL: at 8, seven bytes before the LF
        // fit and eight do not, a CR included.
        int cap;
        int rc;
        std::string out;
        std::string rest;
    };
    // A line that is too long fails once cap bytes are taken, and its LF stays unread: with cap 8,
    // "abcdefg\r\n" gives -1 and leaves "\n", so the next read starts at the end of the same line.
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
        // gtest runs SetUp once per test, not per row, so the fixture is rebuilt by hand;
        // otherwise bytes left by one row would lead into the next.
        TearDown();
        SetUp();
        feed(row.in);
        // Filled with '#' beyond cap, so a NUL or data byte written at index cap shows.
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

TEST_F(WireTest, ReadExactlyAndSome)
{
    std::string data(50000, '\0');
    // 251 shares no factor with a power of two, so a block lost or repeated at a buffer boundary
    // shifts the pattern and shows.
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
    // br_some may return from 1 to 10 bytes, so this read takes what is missing up to 30000; with
    // the 20000 dropped below that makes 50000 and leaves "tail".
    std::string got(30000 - (size_t)k, '\0');
    ASSERT_EQ(br_read(r, &got[0], got.size()), 0);
    EXPECT_TRUE(got == data.substr((size_t)k, got.size()));
    EXPECT_EQ(br_read(r, nullptr, 20000), 0); // discarded
    EXPECT_EQ(br_read(r, nullptr, 0), 0);
    char four[4];
    ASSERT_EQ(br_read(r, four, sizeof four), 0);
    EXPECT_EQ(std::string(four, 4), "tail");
    // At the end of the stream the three calls differ: br_some and br_fill give 0, an exact read
    // of even one byte gives -1.
    EXPECT_EQ(br_some(r, four, sizeof four), 0);
    EXPECT_EQ(br_read(r, four, 1), -1);
    EXPECT_EQ(br_fill(r), 0);
}


/* ---- the pace of a body ---- */

// A writer that sends `piece` bytes every `every_ms` for `total` bytes,
// and a paced reader asking for them all: whether it got them, and
// whether the pace cut it off.
TEST(BrPace, Table)
{
    struct Row {
        const char *name;
        size_t piece;
        int every_ms;
        size_t total;
        // 1 expects the full read with pace_cut clear, 0 a failed read with pace_cut set. Ten
        // bytes at intervals of 50 ms make about 60 in a 300 ms window, so the trickle row is cut.
        int ok;
    };
    // Window 300 ms: past the first, a window that brings under a KiB ends it.
    const Row rows[] = {
        {"steady KiBs", 1024, 100, 8192, 1},
        {"a pause shorter than the window", 4096, 250, 8192, 1},
        {"silent", 0, 0, 100, 0},
        {"trickle", 10, 50, 4096, 0},
        {"first KiB after the first window", 2048, 450, 2048, 0},
        {"a KiB every two thirds of a window", 1100, 200, 6600, 1},
    };
    int saved = g_body_pace_ms;
    g_body_pace_ms = 300;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        struct timeval tick = {0, 100000};
        setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        std::thread writer([&] {
            std::string piece(row.piece, 'b');
            // A piece of 0 sends nothing and leaves the socket open: the reader meets silence, not
            // end of stream.
            for (size_t sent = 0; row.piece && sent < row.total; sent += row.piece) {
                usleep((useconds_t)row.every_ms * 1000);
                if (send(sv[1], piece.data(), piece.size(), MSG_NOSIGNAL) < 0)
                    break;
            }
        });
        BufReader *r = (BufReader *)calloc(1, sizeof *r);
        r->fd = sv[0];
        r->idle_ms = 10000;
        br_pace(r, 1);
        std::vector<char> dst(row.total);
        int got = br_read(r, dst.data(), row.total);
        EXPECT_EQ(got == 0, row.ok);
        EXPECT_EQ(r->pace_cut, !row.ok);
        // Shut down before the join: the trickle row needs 410 sends 50 ms apart, over 20 seconds,
        // and the shutdown makes the next send fail, which MSG_NOSIGNAL turns into an error rather
        // than SIGPIPE.
        shutdown(sv[0], SHUT_RDWR);
        writer.join();
        close(sv[0]);
        close(sv[1]);
        free(r);
    }
    g_body_pace_ms = saved;
}
