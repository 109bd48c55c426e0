#include "runner.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "text.h"
#include "util.h"

static const size_t RUN_CHUNK = 4096;
static const int RUN_POLL_MS = 20;
static const int RUN_MAX_ARGS = 23;

// The descriptor limit the daemon was started with, for its children.
static struct rlimit g_nofile;
static int g_have_nofile;

void run_keep_limits(void)
{
    g_have_nofile = getrlimit(RLIMIT_NOFILE, &g_nofile) == 0;
}

// Between fork and exec only async-signal-safe calls are made: the
// daemon is multi-threaded and another thread may hold the malloc lock.
// out_fd: a pipe for stdout, -1 for /dev/null; err_fd: where stderr
// goes, -1 for /dev/null. No child writes on the daemon's own log: a line
// there must start with the daemon's prefix.
static void child_exec(char *const argv[], int out_fd, int err_fd)
{
    // The daemon ignores SIGPIPE, blocks its stop signals in every thread
    // and raised its descriptor limit for its own sake; a program it
    // starts gets what it would get from a shell, and stops when told.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (g_have_nofile)
        setrlimit(RLIMIT_NOFILE, &g_nofile);
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
        dup2(nul, 0);
        if (out_fd == -1)
            dup2(nul, 1);
        if (err_fd == -1)
            dup2(nul, 2);
    }
    if (out_fd >= 0)
        dup2(out_fd, 1);
    if (err_fd >= 0)
        dup2(err_fd, 2);
    if (nul > 2)
        close(nul);
    execvp(argv[0], argv);
    _exit(127);
}

static int exit_code(int st)
{
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Waits for the child until deadline (mono_ms), then kills it.
static int wait_child(pid_t pid, int64_t deadline)
{
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return exit_code(st);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (mono_ms() > deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        usleep(RUN_POLL_MS * 1000);
    }
}

int run_capture(char *const argv[], int timeout_ms, StrBuf *out)
{
    // One time-out for the whole run: reading its output and waiting for
    // its end share it.
    int64_t deadline = mono_ms() + timeout_ms;
    if (!out) {
        pid_t pid = fork();
        if (pid < 0)
            return -1;
        if (pid == 0)
            child_exec(argv, -1, -1);
        return wait_child(pid, deadline);
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        close(p[0]);
        child_exec(argv, p[1], -1);
    }
    close(p[1]);
    char chunk[RUN_CHUNK];
    for (;;) {
        int64_t remaining = deadline - mono_ms();
        if (remaining < 0)
            remaining = 0;
        struct pollfd pfd = {p[0], POLLIN, 0};
        int pr = poll(&pfd, 1, (int)remaining);
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0)
            break;
        ssize_t n = read(p[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sb_catn(out, chunk, (size_t)n);
    }
    close(p[0]);
    return wait_child(pid, deadline);
}

int run_cmd(int timeout_ms, const char *program, ...)
{
    char *argv[RUN_MAX_ARGS + 1];
    int n = 0;
    argv[n++] = const_cast<char *>(program);
    if (program) {
        va_list ap;
        va_start(ap, program);
        while (n < RUN_MAX_ARGS) {
            const char *a = va_arg(ap, const char *);
            if (!a)
                break;
            argv[n++] = const_cast<char *>(a);
        }
        va_end(ap);
    }
    argv[n] = nullptr;
    if (!program)
        return -1;
    return run_capture(argv, timeout_ms, nullptr);
}

pid_t run_start(char *const argv[], int *out)
{
    int p[2];
    *out = -1;
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0)
        child_exec(argv, p[1], p[1]);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return -1;
    }
    *out = p[0];
    return pid;
}

int run_wait(pid_t pid)
{
    int st = 0;
    // Naming the pid keeps this wait off the other children of the runner.
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return exit_code(st);
}
