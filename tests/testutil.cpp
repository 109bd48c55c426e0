/*
 * Supplies the unit tests with strings that fault when read past their end, scratch files, a clock
 * that stands still, child processes with their own mounts, and a socket pair wired to a reader.
 * The socket helpers build on one another: wire_open makes the pair, wire_send writes the client's
 * bytes from a thread, wire_written ends the server's side to collect its output, and wire_close
 * joins the thread before it frees the exchange. feed_reader runs such a sequence around one
 * callback.
 */
#include "testutil.h"

#include "exchange.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <cerrno>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util.h"

// The daemon ignores SIGPIPE from its first step; so do the tests, which
// write to peers that have gone.
struct IgnoreSigpipe : testing::Environment {
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
// Runs during static initialisation, so the environment is registered before main starts the
// tests; googletest owns the object from then on and deletes it.
static testing::Environment *const g_sigpipe_env = testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

static size_t page_size(void)
{
    return (size_t)sysconf(_SC_PAGESIZE);
}

char *guarded_copy(const std::string &text)
{
    size_t ps = page_size();
    size_t need = text.size() + 1;
    // Rounds up to whole pages with the NUL counted: with pages of 4096 bytes, 4095 characters
    // take one page and 4096 take two.
    size_t pages = (need + ps - 1) / ps;
    char *base = (char *)mmap(nullptr, (pages + 1) * ps, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        abort();
    mprotect(base + pages * ps, ps, PROT_NONE);
    // Pushes the copy to the right so that its NUL is the last readable byte: "hello" needs 6
    // bytes and starts at offset 4090 of a 4096-byte page.
    char *p = base + pages * ps - need;
    memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

std::string test_tmpdir(const char *tag)
{
    char t[256];
    snprintf(t, sizeof t, "/tmp/brindlet-%s-XXXXXX", tag);
    // mkdtemp replaces the X's in t itself, so the template has to sit in a writable array.
    if (!mkdtemp(t))
        return "/tmp";
    return t;
}

void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    fclose(f);
    return s;
}

std::string read_to_end(int fd)
{
    std::string s;
    char b[8192];
    ssize_t n;
    // A receive timeout makes read return -1 and ends the loop just as end of file does, so the
    // caller gets whatever arrived until then.
    while ((n = read(fd, b, sizeof b)) > 0)
        s.append(b, (size_t)n);
    return s;
}

int test_is_root(void)
{
    return geteuid() == 0;
}

std::string in_private_ns(const std::vector<Overlay> &overlays, int newnet,
                          const std::function<std::string(void)> &fn)
{
    int p[2];
    if (pipe(p) != 0)
        return "!pipe";
    pid_t pid = fork();
    if (pid < 0)
        return "!fork";
    if (pid == 0) {
        close(p[0]);
        std::string out;
        // A new mount namespace inherits the propagation of the old one. Making the whole tree
        // private first keeps the overlays mounted below from spreading back to the parent's
        // namespace.
        if (unshare(CLONE_NEWNS | (newnet ? CLONE_NEWNET : 0)) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            out = std::string("!unshare: ") + strerror(errno);
        } else {
            for (const Overlay &o : overlays) {
                int rc = o.src.empty() ? mount("t", o.dst.c_str(), "tmpfs", 0, "size=64k")
                                       : mount(o.src.c_str(), o.dst.c_str(), nullptr, MS_BIND, nullptr);
                if (rc != 0) {
                    out = "!mount " + o.dst + ": " + strerror(errno);
                    break;
                }
            }
            if (out.empty())
                out = fn();
        }
        write_all(p[1], out.data(), out.size());
        // Leaves without running atexit handlers or flushing stdio buffers copied from the parent,
        // which would otherwise happen a second time in the child.
        _exit(0);
    }
    // While the parent held this write end, the read below would never see end of file. Reading
    // also has to come before waitpid: a child with more text than the pipe holds blocks until it
    // is drained.
    close(p[1]);
    std::string out = read_to_end(p[0]);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return "!child died";
    return out;
}


void clock_skew(long seconds)
{
    // The clock stands still between calls: a slow machine cannot let a
    // second pass between a try and the look at its wait.
    static std::string path;
    static long start;
    // Only the first call picks the file, exports its path and notes the start. Later calls count
    // from that same second: with a start of 500, clock_skew(3600) writes "=4100" and
    // clock_skew(0) goes back to "=500".
    if (path.empty()) {
        path = test_tmpdir("skew") + "/skew";
        setenv("BRINDLET_TEST_CLOCK_SKEW_FILE", path.c_str(), 1);
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        start = (long)ts.tv_sec;
    }
    write_file(path, "=" + std::to_string(start + seconds) + "\n");
}

int file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int count_prefix(const std::string &dir, const char *prefix)
{
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    for (struct dirent *e = readdir(d); e; e = readdir(d))
        if (strncmp(e->d_name, prefix, strlen(prefix)) == 0)
            n++;
    closedir(d);
    return n;
}

Request *request_with(const Headers &hs)
{
    Request *q = (Request *)calloc(1, sizeof *q);
    size_t used = 0;
    for (const auto &h : hs) {
        // Names and values lie end to end in hdr_buf, each with its NUL, and the pointer arrays
        // point into it. "Host" with "a" puts the name at 0, the value at 5 and leaves used at 7.
        q->hdr_name[q->nhdr] = q->hdr_buf + used;
        memcpy(q->hdr_buf + used, h.first.c_str(), h.first.size() + 1);
        used += h.first.size() + 1;
        q->hdr_value[q->nhdr] = q->hdr_buf + used;
        memcpy(q->hdr_buf + used, h.second.c_str(), h.second.size() + 1);
        used += h.second.size() + 1;
        q->nhdr++;
    }
    // calloc left 0 here, which would read as a stated length of zero.
    q->content_length = -1;
    return q;
}

void set_rcv_timeout(int fd, int seconds)
{
    struct timeval tv = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::thread send_in_background(int fd, const std::string &bytes, int eof)
{
    // Captures a copy of the bytes, so the caller's string may be gone while the thread still
    // sends.
    return std::thread([fd, bytes, eof] {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            off += (size_t)n;
        }
        if (eof)
            shutdown(fd, SHUT_WR);
    });
}

std::string WireTest::rest(void)
{
    std::string s;
    char b[4096];
    ssize_t n;
    while ((n = br_some(r, b, sizeof b)) > 0)
        s.append(b, (size_t)n);
    return s;
}

int wire_open(Wire *w)
{
    int sv[2];
    // Sets the empty values before anything can fail, so that wire_close finds nothing to shut,
    // close or free after a failed open.
    w->peer = -1;
    w->x = nullptr;
    w->r = nullptr;
    w->q = nullptr;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return -1;
    w->x = (Exchange *)calloc(1, sizeof *w->x);
    // Both pointers lead into the one allocation at x, so they end with it.
    w->r = &w->x->r;
    w->q = &w->x->q;
    w->r->fd = sv[0];
    w->peer = sv[1];
    set_rcv_timeout(sv[0], 10);
    set_rcv_timeout(sv[1], 10);
    return 0;
}

void wire_send(Wire *w, const std::string &bytes, int eof)
{
    // Assigning over a std::thread that is still joinable would terminate the process. The join
    // also means that a second send waits until the first is through.
    if (w->writer.joinable())
        w->writer.join();
    w->writer = send_in_background(w->peer, bytes, eof);
}

std::string wire_written(Wire *w)
{
    // The close gives the peer its end of file, without which read_to_end would wait for the
    // timeout. The -1 then keeps wire_close from closing the same number again.
    close(w->r->fd);
    w->r->fd = -1;
    return read_to_end(w->peer);
}

void wire_close(Wire *w)
{
    // A reader that stopped early must not leave the sender blocked.
    if (w->r && w->r->fd >= 0)
        shutdown(w->r->fd, SHUT_RDWR);
    // The shutdown above makes a blocked send fail, so this join returns. The descriptors are
    // closed only afterwards, when the thread can no longer use their numbers.
    if (w->writer.joinable())
        w->writer.join();
    if (w->peer >= 0)
        close(w->peer);
    if (w->r && w->r->fd >= 0)
        close(w->r->fd);
    free(w->x);
    w->x = nullptr;
    w->r = nullptr;
    w->q = nullptr;
    w->peer = -1;
}

int feed_reader(const std::string &input, int hold, const std::function<int(BufReader *)> &fn)
{
    Wire w;
    if (wire_open(&w) != 0)
        return -100;
    // Replaces the 10 s from wire_open: with hold set the stream stays open, and a reader that
    // wants more gives up after 5 s.
    set_rcv_timeout(w.r->fd, 5);
    wire_send(&w, input, !hold);
    int rc = fn(w.r);
    wire_close(&w);
    return rc;
}
