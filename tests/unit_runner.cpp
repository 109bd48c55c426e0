// The command runner: exit codes, captured output, time-outs and argv limits.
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
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "runner.h"
#include "testutil.h"
#include "text.h"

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
    EXPECT_GE(took, timeout - 10);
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

// A program that closes its output early and then hangs gets one
// time-out for its whole run, not one for the output and one more for
// its end.
TEST(RunCapture, OneTimeOutForTheWholeRun)
{
    std::string dir = test_tmpdir();
    std::string prog = script(dir, "quiet", "printf said\nexec >&-\nexec sleep 1000\n");
    char *argv[] = {const_cast<char *>(prog.c_str()), nullptr};
    const int timeout = 1500;
    StrBuf out;
    sb_init(&out);
    long t0 = now_ms();
    EXPECT_EQ(run_capture(argv, timeout, &out), -1);
    long took = now_ms() - t0;
    EXPECT_EQ(sb_text(out), "said");
    EXPECT_GE(took, timeout - 10);
    EXPECT_LT(took, 2 * timeout - 100);
    sb_free(&out);
}

// The daemon ignores SIGPIPE and raises its descriptor limit; a program
// it runs starts with neither, as from a shell.
TEST(RunCapture, ChildrenGetDefaultSigpipeAndTheFirstLimit)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    struct rlimit low = rl;
    low.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    run_keep_limits();
    struct rlimit high = rl;
    high.rlim_cur = rl.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &high), 0);
    void (*was)(int) = signal(SIGPIPE, SIG_IGN);
    char sh[] = "sh";
    char c[] = "-c";
    char cmd[] = "ulimit -n; grep SigIgn /proc/self/status";
    char *argv[] = {sh, c, cmd, nullptr};
    StrBuf out;
    sb_init(&out);
    EXPECT_EQ(run_capture(argv, 10000, &out), 0);
    std::string text = sb_text(out);
    sb_free(&out);
    signal(SIGPIPE, was);
    setrlimit(RLIMIT_NOFILE, &rl);
    run_keep_limits();
    EXPECT_EQ(text.substr(0, text.find('\n')), "512");
    size_t at = text.find("SigIgn:");
    ASSERT_NE(at, std::string::npos) << text;
    unsigned long long ign = strtoull(text.c_str() + at + 7, nullptr, 16);
    EXPECT_EQ(ign & (1ull << (SIGPIPE - 1)), 0u) << text;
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
