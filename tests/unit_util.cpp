// Small helpers: whole writes to a descriptor and reading a small file.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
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

#include "testutil.h"
#include "util.h"

/* ---- output ---- */

TEST(WriteAll, NothingToWriteTouchesNoDescriptor)
{
    // A write on -1 would fail, so 0 here means no write was made.
    EXPECT_EQ(write_all(-1, "x", 0), 0);
}

// A child writes while the parent reads, because 100000 bytes may not fit in the socket's buffer
// and a single process could then block in its own write.
TEST(WriteAll, WholeBufferArrives)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string data(100000, '\0');
    // 7 is odd, so the pattern runs through all 256 byte values before repeating. Shifted or
    // swapped bytes then show up in the comparison, not just a wrong length.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7);
    std::string got;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(sv[0]);
        // _exit skips the exit handlers and stdio buffers inherited from the test program, which
        // would otherwise run or be flushed a second time in the child.
        _exit(write_all(sv[1], data.data(), data.size()) == 0 ? 0 : 1);
    }
    // The parent's copy of the writing end must go first. While it is open, the reader gets no end
    // of file, even after the child has exited.
    close(sv[1]);
    got = read_to_end(sv[0]);
    close(sv[0]);
    int st = 0;
    // Waiting comes after reading: a child blocked on a full socket would never exit if the parent
    // waited first.
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(got, data);
}

TEST(WriteAll, PeerGoneFailsWithoutEndingTheProcess)
{
    // By default SIGPIPE would kill the test program at the write below. Ignored, it turns into an
    // EPIPE error that write_all can report as -1. The setting stays in force for the rest of the
    // process.
    signal(SIGPIPE, SIG_IGN); // as the daemon does at start
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    EXPECT_EQ(write_all(sv[0], "hello", 5), -1);
    close(sv[0]);
}

/* ---- system readers ---- */

TEST(Readers, ReadTextFile)
{
    std::string dir = test_tmpdir();
    std::string big(20000, 'z');
    // A NUL early in the file shows that the count comes from the bytes read and not from a string
    // length, which would stop at 100.
    big[100] = '\0';
    struct Row {
        const char *name;
        const char *file; // null: no file
        std::string content;
        size_t size;
        int rc;
        std::string buf; // expected bytes including the NUL added
    };
    // Strings holding a NUL are built with an explicit length, since the plain constructor would
    // stop at it. At most size-1 bytes are read to leave room for the terminator: size 16 gives
    // 15, and size 1 gives 0 with just the NUL. A missing file gives -1 and leaves the buffer as
    // it was.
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
        // One byte more than the function is told about serves as a guard, and the '#' fill tells
        // untouched bytes from written ones.
        std::vector<char> buf(row.size + 1, '#');
        int rc = read_text_file(path.c_str(), buf.data(), row.size);
        EXPECT_EQ(rc, row.rc);
        EXPECT_EQ(std::string(buf.data(), row.buf.size()), row.buf);
        EXPECT_EQ(buf[row.size], '#'); // nothing written past size
    }
}

// A whole number is digits after an optional '-', with nothing before or
// after them, inside its bounds; any other text is none and leaves *out.
TEST(ParseInt, Table)
{
    struct Row {
        const char *name;
        const char *text;    // null: no text at all
        long long min, max;
        int whole;
        long long want;
    };
    // The "past a long long" row uses the widest bounds on purpose. A conversion that clamps, as
    // strtoll does, would give LLONG_MAX, which lies inside them, so overflow has to be detected
    // separately from the bounds check.
    const Row rows[] = {
        {"no text", nullptr, 0, 100, 0, 0},
        {"empty", "", 0, 100, 0, 0},
        {"a number", "12", 0, 100, 1, 12},
        {"zero", "0", 0, 100, 1, 0},
        {"a number and more", "12x", 0, 100, 0, 0},
        {"a newline after it", "12\n", 0, 100, 0, 0},
        {"negative, below the bounds", "-1", 0, 100, 0, 0},
        {"negative, inside them", "-1", -5, 100, 1, -1},
        {"a lone minus", "-", -5, 100, 0, 0},
        {"a plus sign", "+5", 0, 100, 0, 0},
        {"a blank before it", " 5", 0, 100, 0, 0},
        {"a blank after it", "5 ", 0, 100, 0, 0},
        {"above the bounds", "101", 0, 100, 0, 0},
        {"the upper bound", "100", 0, 100, 1, 100},
        {"past a long long", "99999999999999999999999", LLONG_MIN, LLONG_MAX, 0, 0},
        {"the largest long long", "9223372036854775807", LLONG_MIN, LLONG_MAX, 1, LLONG_MAX},
        {"the smallest long long", "-9223372036854775808", LLONG_MIN, LLONG_MAX, 1, LLONG_MIN},
        {"hexadecimal", "0x10", 0, 100, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // 4242 is no row's expected value, so finding it afterwards proves that a refused text
        // left the output alone.
        long long got = 4242;
        // A known errno is planted before the call. The overflow row matters most here, because
        // strtoll reports that case by setting errno to ERANGE.
        errno = EBADF;
        EXPECT_EQ(parse_int(row.text, row.min, row.max, &got), row.whole);
        EXPECT_EQ(got, row.whole ? row.want : 4242);
        EXPECT_EQ(errno, EBADF);                   // errno is kept
    }
}

// An integer setting is its value only inside its bounds; anything else,
// unset included, is the fallback, and a bad value is said in the log.
TEST(EnvInt, Table)
{
    struct Row {
        const char *name;
        const char *value;   // null: unset
        long want;
        int said;
    };
    // The bounds are 1 to 100 and the fallback is 7, so 0 and 101 are the nearest values refused.
    // An empty value counts as unset: it gives the fallback without a log line, unlike the other
    // refused texts.
    const Row rows[] = {
        {"unset", nullptr, 7, 0},
        {"empty", "", 7, 0},
        {"a value", "12", 12, 0},
        {"the lowest", "1", 1, 0},
        {"the highest", "100", 100, 0},
        {"below", "0", 7, 1},
        {"above", "101", 7, 1},
        {"negative", "-5", 7, 1},
        {"not a number", "abc", 7, 1},
        {"a number and more", "12abc", 7, 1},
        {"a blank before a number", " 5", 7, 1},
        {"past a long", "99999999999999999999999", 7, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Both branches act on the environment, so a row never sees the value the previous one
        // set.
        if (row.value)
            setenv("BRINDLET_UNIT_TEST_INT", row.value, 1);
        else
            unsetenv("BRINDLET_UNIT_TEST_INT");
        // Only the call itself is captured. The whole text is compared below, so an extra line or
        // a second message would fail the row as well.
        testing::internal::CaptureStderr();
        long got = env_int("BRINDLET_UNIT_TEST_INT", 7, 1, 100, "a count");
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, row.want);
        if (row.said)
            EXPECT_EQ(log, std::string("brindletd: BRINDLET_UNIT_TEST_INT=") + row.value + " is not a count; using 7\n");
        else
            EXPECT_EQ(log, "");
    }
    // The environment belongs to the process, so the last row's value is removed before other
    // tests run.
    unsetenv("BRINDLET_UNIT_TEST_INT");
}
