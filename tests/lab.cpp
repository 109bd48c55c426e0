/*
 * Moves the test process into its own namespaces, runs a daemon there as a child and talks HTTP to
 * it over plain sockets. lab_enter comes first, since later mounts, starts and connects rely on
 * what it sets up. A LabDaemon carries the child's pid, stderr pipe and log from the start through
 * the waits to lab_stop, and the waits drain the pipe so that a talkative child does not block on
 * a full one. Replies are built from a text buffer that fill_until grows against one absolute
 * deadline, shared by head and body.
 */
#include "lab.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

static int lo_up(void)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    int rc = ioctl(s, SIOCGIFFLAGS, &ifr);
    if (rc == 0) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        rc = ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
    return rc;
}

// unshare moves the calling thread, so call this before starting threads; children forked later
// inherit the namespaces. It needs the privilege to create and mount them. A step that fails
// returns at once and does not undo the earlier ones.
int lab_enter(void)
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        perror("lab: unshare");
        return -1;
    }
    // Nothing mounted here may leak back into the machine's namespaces.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        perror("lab: make-rprivate");
        return -1;
    }
    // dnsmasq and `ip netns` write under /run: keep that private too.
    if (mount("labrun", "/run", "tmpfs", 0, "mode=0755") != 0) {
        perror("lab: tmpfs /run");
        return -1;
    }
    // sysfs shows the interfaces of the namespace that mounted it.
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
        perror("lab: sysfs /sys");
        return -1;
    }
    if (lo_up() != 0) {
        perror("lab: lo up");
        return -1;
    }
    return 0;
}

// The connection is closed without sending a byte, so a listening daemon sees one short, empty
// connection for each successful probe.
int lab_port_open(const char *ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    int ok = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// Relies on the O_NONBLOCK that lab_start_bin sets: read gives -1 once the pipe is empty, where a
// blocking pipe would hang here while the daemon lives. After lab_stop err_fd is -1 and this does
// nothing.
void lab_drain(LabDaemon *d)
{
    if (d->err_fd < 0)
        return;
    char b[4096];
    for (;;) {
        ssize_t n = read(d->err_fd, b, sizeof b);
        if (n <= 0)
            break;
        d->log.append(b, (size_t)n);
    }
}

// Asks for the child before looking at the clock, so a timeout of 0 is a single check without
// sleeping; lab_start_bin and lab_finish use it that way.
int lab_wait_exit(LabDaemon *d, int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    for (;;) {
        int st;
        pid_t p = waitpid(d->pid, &st, WNOHANG);
        if (p == d->pid) {
            // The child is reaped now and its number may be reused, so pid is cleared to keep
            // lab_stop from killing a stranger.
            d->pid = -1;
            lab_drain(d);
            // An exit with code 3 gives 3; a death by SIGKILL gives 128 + 9 = 137.
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (p < 0)
            return -1;
        if (now_ms() >= end)
            return -1;
        lab_drain(d);
        usleep(20000);
    }
}

// Searches the whole log since the start, so text that was written before the call also counts.
int lab_wait_log(LabDaemon *d, const char *text, int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    for (;;) {
        lab_drain(d);
        if (d->log.find(text) != std::string::npos)
            return 1;
        if (now_ms() >= end)
            return 0;
        usleep(20000);
    }
}

// The daemon gets only env, a PATH and the few settings copied below, not the test's whole
// environment. With wait_port 0 or less this returns right after the fork, and a failed exec shows
// only later as exit status 127. When the port does not open in time, -1 comes back with the child
// still running in d, for lab_stop to end.
int lab_start_bin(LabDaemon *d, const char *bin, const std::vector<std::string> &env, int wait_port)
{
    d->pid = -1;
    d->err_fd = -1;
    d->log.clear();
    int p[2];
    // Close-on-exec drops both pipe ends in the new program; the duplicate that dup2 puts on
    // descriptor 2 does not carry the flag and survives.
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    std::vector<std::string> envs = env;
    const char *path = getenv("PATH");
    int has_path = 0;
    for (const std::string &e : envs)
        if (e.compare(0, 5, "PATH=") == 0)
            has_path = 1;
    if (!has_path)
        envs.push_back(std::string("PATH=") + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
    // Sanitizer settings of the test run reach the daemon too.
    for (const char *k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "QEMU_LD_PREFIX"}) {
        const char *v = getenv(k);
        if (v)
            envs.push_back(std::string(k) + "=" + v);
    }
    std::vector<char *> ev;
    // ev points into the strings of envs, so envs must not grow or change from here until the
    // exec.
    for (std::string &e : envs)
        ev.push_back(&e[0]);
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(p[1], 2);
        int nul = open("/dev/null", O_RDWR);
        if (nul >= 0) {
            dup2(nul, 0);
            dup2(nul, 1);
        }
        char *argv[] = {const_cast<char *>(bin), nullptr};
        execve(bin, argv, ev.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be written twice.
        _exit(127);
    }
    // The parent's write end must go, or the pipe could not reach end of stream after the daemon's
    // death.
    close(p[1]);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    d->pid = pid;
    d->err_fd = p[0];
    if (wait_port <= 0)
        return 0;
    long end = now_ms() + 20000;
    while (now_ms() < end) {
        if (lab_port_open("127.0.0.1", wait_port))
            return 0;
        // A daemon that has already died ends the wait at once instead of using up the 20 seconds;
        // the same call also drains its log.
        if (lab_wait_exit(d, 0) >= 0)
            return -1;
        usleep(20000);
    }
    return -1;
}

int lab_start(LabDaemon *d, const std::vector<std::string> &env, int wait_port)
{
    return lab_start_bin(d, BRINDLETD_BIN, env, wait_port);
}

// The order is kill, reap, drain: once waitpid returns the daemon can write nothing more, so the
// last drain picks up its final output. pid and err_fd both end at -1, which makes a second call
// do nothing.
void lab_stop(LabDaemon *d)
{
    if (d->pid > 0) {
        kill(d->pid, SIGKILL);
        int st;
        waitpid(d->pid, &st, 0);
        d->pid = -1;
    }
    lab_drain(d);
    if (d->err_fd >= 0)
        close(d->err_fd);
    d->err_fd = -1;
}

int lab_sanitizer_clean(const std::string &log)
{
    static const char *marks[] = {"Sanitizer", "runtime error:", "LeakSanitizer", nullptr};
    for (int i = 0; marks[i]; i++)
        if (log.find(marks[i]) != std::string::npos)
            return 0;
    return 1;
}

// The source port stays 0, so the kernel picks a free one. A null src skips the bind through the
// short circuit, and a malformed src fails like a refused connect. The caller owns the returned
// socket.
int lab_connect_from(const char *src, const char *ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in me;
    memset(&me, 0, sizeof me);
    me.sin_family = AF_INET;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if ((src && (inet_pton(AF_INET, src, &me.sin_addr) != 1 || bind(fd, (struct sockaddr *)&me, sizeof me) != 0)) ||
        connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int lab_connect(const char *ip, int port)
{
    return lab_connect_from(nullptr, ip, port);
}

// send may take only part of the bytes, so off moves on by what was accepted. MSG_NOSIGNAL turns a
// closed peer into -1 where SIGPIPE would end the test process.
int lab_send(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        off += (size_t)n;
    }
    return 0;
}

// Reads until `want` bytes are in `acc` or the peer closes/time runs out.
static int fill_until(int fd, std::string &acc, size_t want, long end, int *eof)
{
    char b[16384];
    // The size is tested before the clock, so a want already met succeeds even past the deadline.
    // One recv can bring more than want; the surplus stays in acc.
    while (acc.size() < want) {
        long left = end - now_ms();
        if (left <= 0)
            return -1;
        struct pollfd pfd = {fd, POLLIN, 0};
        int pr = poll(&pfd, 1, (int)left);
        if (pr <= 0)
            return -1;
        ssize_t n = recv(fd, b, sizeof b, 0);
        // End of stream and a socket error both count as closed. A timeout leaves *eof alone,
        // which is how callers tell the two apart.
        if (n <= 0) {
            *eof = 1;
            return -1;
        }
        acc.append(b, (size_t)n);
    }
    return 0;
}

// Decodes a chunked body from acc (refilled from fd) into body. 1 when
// the last chunk and the trailers arrived, 0 when the stream ended first.
static int read_chunked(int fd, std::string &acc, long end, std::string *body, int *eof)
{
    // pos is the offset in acc of the first byte not yet decoded.
    size_t pos = 0;
    for (;;) {
        size_t le;
        // Asking for one byte more than acc holds waits for whatever comes next, then the search
        // is repeated.
        while ((le = acc.find("\r\n", pos)) == std::string::npos)
            if (fill_until(fd, acc, acc.size() + 1, end, eof) != 0)
                return 0;
        // strtoull stops at the first character that is not hex, so "1a;x=y" gives 26. For "5",
        // CRLF, "hello", CRLF: le is 1, pos becomes 3, 3 + 5 + 2 = 10 bytes are needed, and pos
        // ends at 10.
        size_t size = (size_t)strtoull(acc.c_str() + pos, nullptr, 16);
        pos = le + 2;
        if (size == 0) {
            // Trailers up to the blank line.
            for (;;) {
                while ((le = acc.find("\r\n", pos)) == std::string::npos)
                    if (fill_until(fd, acc, acc.size() + 1, end, eof) != 0)
                        return 0;
                // A line that starts at its own CRLF is empty and ends the trailers; with no
                // trailers that is the first line after the zero chunk.
                int blank = le == pos;
                pos = le + 2;
                if (blank)
                    return 1;
            }
        }
        if (fill_until(fd, acc, pos + size + 2, end, eof) != 0)
            return 0;
        body->append(acc, pos, size);
        pos += size + 2;
        // Decoded bytes are cut off only after more than 1 MiB, since each erase moves the rest of
        // acc to the front.
        if (pos > (1u << 20)) {
            acc.erase(0, pos);
            pos = 0;
        }
    }
}

// The head of one response into r; what came after it into *rest. 0, or
// -1 with r->head holding what arrived before the stream or time ended.
static int read_reply_head(int fd, long end, Reply *pr, std::string *rest, int *eof)
{
    Reply &r = *pr;
    r.status = -1;
    r.closed = 0;
    std::string acc;
    size_t he;
    for (;;) {
        he = acc.find("\r\n\r\n");
        if (he != std::string::npos)
            break;
        if (fill_until(fd, acc, acc.size() + 1, end, eof) != 0) {
            // closed tells an early end of stream (1) from a timeout (0).
            r.closed = *eof;
            r.head = acc;
            return -1;
        }
    }
    r.head = acc.substr(0, he + 4);
    *rest = acc.substr(he + 4);
    size_t le = r.head.find("\r\n");
    std::string sl = r.head.substr(0, le);
    size_t sp = sl.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at 8 and atoi reads 200, stopping at the next one.
    // Without a space the status stays -1.
    if (sp != std::string::npos)
        r.status = atoi(sl.c_str() + sp + 1);
    size_t pos = le + 2;
    // he is where the last header's own CRLF starts, so he + 2 is the blank line. A head with no
    // headers has le equal to he, and the loop does not run.
    while (pos < he + 2) {
        size_t e = r.head.find("\r\n", pos);
        std::string line = r.head.substr(pos, e - pos);
        size_t c = line.find(':');
        // A line without a colon is left out of headers but can still be seen in head.
        if (c != std::string::npos) {
            size_t v = c + 1;
            while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
                v++;
            r.headers.emplace_back(line.substr(0, c), line.substr(v));
        }
        pos = e + 2;
    }
    return 0;
}

// Follows no Content-Length, because an answer to HEAD may announce a body that is not sent and
// lab_read_reply would wait for it.
Reply lab_read_head(int fd, int timeout_ms)
{
    Reply r;
    int eof = 0;
    if (read_reply_head(fd, now_ms() + timeout_ms, &r, &r.body, &eof) == 0)
        r.closed = eof;
    return r;
}

// Picks the framing in this order: chunked, ended by close, then by length. closed becomes 1 only
// if the stream ended while more bytes were wanted; a complete body by length leaves it 0, and
// lab_closed can then look further. Bytes after the reply are dropped with rest, so several
// replies in a row need lab_read_all.
Reply lab_read_reply(int fd, int timeout_ms)
{
    Reply r;
    std::string rest;
    long end = now_ms() + timeout_ms;
    int eof = 0;
    if (read_reply_head(fd, end, &r, &rest, &eof) != 0)
        return r;
    std::string cl = lab_header(r, "Content-Length");
    if (lab_header(r, "Transfer-Encoding") == "chunked") {
        r.chunks_complete = read_chunked(fd, rest, end, &r.body, &eof);
        r.closed = eof;
        return r;
    }
    int bodyless = r.status < 200 || r.status == 204 || r.status == 304;
    if (cl.empty() && !bodyless) {
        // Delimited by the end of the connection.
        while (fill_until(fd, rest, rest.size() + 65536, end, &eof) == 0) {
        }
        r.closed = eof;
        r.body = rest;
        return r;
    }
    // A status without a body and without a length wants 0 bytes, so fill_until returns without
    // reading.
    size_t want = cl.empty() ? 0 : (size_t)strtoull(cl.c_str(), nullptr, 10);
    if (fill_until(fd, rest, want, end, &eof) != 0)
        r.closed = eof;
    // A body cut short is kept: with 10 bytes wanted and 4 received, substr gives those 4.
    r.body = rest.substr(0, want);
    return r;
}

// Waiting bytes are read and thrown away, because end of stream shows only behind them. Read any
// reply that matters first.
int lab_closed(int fd, int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    char b[4096];
    for (;;) {
        long left = end - now_ms();
        if (left <= 0)
            return 0;
        struct pollfd pfd = {fd, POLLIN, 0};
        int pr = poll(&pfd, 1, (int)left);
        if (pr <= 0)
            return 0;
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return 1;
    }
}

std::string lab_read_all(int fd, int timeout_ms, int *closed,
                         const std::function<bool(const std::string &)> &enough)
{
    std::string acc;
    long end = now_ms() + timeout_ms;
    *closed = 0;
    char b[16384];
    // enough is asked before the first read and again after each block. When it ends the loop,
    // *closed stays 0.
    while (!(enough && enough(acc))) {
        long left = end - now_ms();
        struct pollfd pfd = {fd, POLLIN, 0};
        // The time left is tested first, since poll takes a negative timeout as no limit.
        if (left <= 0 || poll(&pfd, 1, (int)left) <= 0)
            break;
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) {
            *closed = 1;
            break;
        }
        acc.append(b, (size_t)n);
    }
    return acc;
}

Reply lab_exchange(const std::string &bytes, int timeout_ms)
{
    return lab_exchange_from(nullptr, bytes, timeout_ms);
}

// If the connect or the send fails, the result keeps status -1 and no answer is read.
Reply lab_exchange_from(const char *src, const std::string &bytes, int timeout_ms)
{
    Reply r;
    r.status = -1;
    r.closed = 0;
    int fd = src ? lab_connect_from(src) : lab_connect();
    if (fd < 0)
        return r;
    if (lab_send(fd, bytes) == 0)
        r = lab_read_reply(fd, timeout_ms);
    close(fd);
    return r;
}

std::string lab_header(const Reply &r, const char *name)
{
    for (const auto &h : r.headers)
        if (strcasecmp(h.first.c_str(), name) == 0)
            return h.second;
    return "";
}

int lab_password_changed(const Reply &r)
{
    // A stored change lands on a page of its own, so Reload cannot send it again.
    // Also when the unit could not confirm the record reached its storage:
    // it is in force all the same.
    std::string to = lab_header(r, "Location");
    return r.status == 303 && (to == "/network?password=changed" || to == "/network?password=changed-unconfirmed");
}

// The output is read to its end before pclose, which waits for the command; a command with a full
// pipe would otherwise never finish. Only stdout is captured unless cmd redirects more, and a
// death by signal gives -1.
int lab_run(const std::string &cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char b[4096];
    size_t n;
    std::string s;
    while ((n = fread(b, 1, sizeof b, p)) > 0)
        s.append(b, n);
    int st = pclose(p);
    if (out)
        *out = s;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<std::string> lab_front_env(const std::string &cfg, const std::vector<std::string> &more)
{
    std::vector<std::string> e = {"BRINDLET_CONFIG_DIR=" + cfg,
                                  "BRINDLET_PLATE_DEV=/nonexistent/i2c",
                                  "BRINDLET_UNIT_NAME=unit7",
                                  "BRINDLET_UNIT_MAC=02:00:00:aa:bb:cc"};
    for (const std::string &m : more) {
        // The key keeps its '=', so one name cannot match a longer name that starts with it.
        // Entries already added from more are cleared too, so the last duplicate wins. Each entry
        // must contain '=': without one the key is empty and matches everything before it.
        std::string key = m.substr(0, m.find('=') + 1);
        for (std::string &x : e)
            if (x.compare(0, key.size(), key) == 0)
                x = "";
        e.push_back(m);
    }
    std::vector<std::string> out;
    for (std::string &x : e)
        if (!x.empty())
            out.push_back(x);
    return out;
}

void lab_finish(LabDaemon *d)
{
    // Both facts must be taken before lab_stop, which kills the daemon and clears pid. A daemon
    // the test has already waited for has pid -1 and counts as not started, so its exit is no
    // failure here.
    int started = d->pid > 0;
    int alive = started && lab_wait_exit(d, 0) < 0;
    lab_stop(d);
    EXPECT_TRUE(alive || !started) << "daemon ended early:\n" << d->log;
    EXPECT_TRUE(lab_sanitizer_clean(d->log)) << d->log;
}

// extra holds whole header lines, each with its own CRLF; the blank line is added here.
std::string lab_get(const std::string &path, const std::string &extra)
{
    return "GET " + path + " HTTP/1.1\r\nHost: unit7\r\n" + extra + "\r\n";
}

// body goes out as given, so the caller must percent-encode it where needed; the length is counted
// in bytes.
std::string lab_post(const std::string &path, const std::string &body, const std::string &extra)
{
    return "POST " + path + " HTTP/1.1\r\nHost: unit7\r\n" + extra +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string lab_cookie(const Reply &r)
{
    std::string c = lab_header(r, "Set-Cookie");
    // Without a ';' find gives npos and the whole value is kept; without the header the result is
    // empty.
    return c.substr(0, c.find(';'));
}

std::string lab_login(const std::string &password)
{
    Reply r = lab_exchange(lab_post("/network/login", "password=" + password));
    return r.status == 303 ? lab_cookie(r) : "";
}

// The cookie of the factory login goes along with the password change, whose answer carries the
// cookie returned here. password is put into the form unencoded.
std::string lab_first_visit(const std::string &password)
{
    std::string factory = lab_login(LAB_FACTORY_PASSWORD);
    if (factory.empty())
        return "";
    Reply r = lab_exchange(lab_post("/network/password", "new=" + password + "&again=" + password,
                                    "Cookie: " + factory + "\r\n"));
    return lab_password_changed(r) ? lab_cookie(r) : "";
}

std::string lab_fake_systemctl(const std::string &dir, const std::string &record)
{
    std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    write_file(bin + "/systemctl", "#!/bin/sh\necho \"$*\" >> " + record + "\n");
    chmod((bin + "/systemctl").c_str(), 0755);
    return bin;
}

int lab_tidy(const std::string &html, std::string *report)
{
    std::string dir = test_tmpdir("tidy");
    write_file(dir + "/page.html", html);
    std::string raw;
    int rc = lab_run("tidy -q -e -utf8 " + dir + "/page.html 2>&1", &raw);
    lab_run("rm -rf " + dir);
    // Debian's Tidy 5.6 does not know minlength, an attribute of HTML's
    // own input element, and warns about it (status 1): that warning alone
    // is no fault of the page.
    report->clear();
    size_t at = 0;
    while (at < raw.size()) {
        size_t end = raw.find('\n', at);
        // The newline stays with its line; a last line without one ends at the end of raw.
        end = end == std::string::npos ? raw.size() : end + 1;
        std::string line = raw.substr(at, end - at);
        if (line.find("proprietary attribute \"minlength\"") == std::string::npos)
            *report += line;
        at = end;
    }
    // Status and report are made to agree: 1 with each line filtered out becomes 0, and 0 with
    // text left becomes 1. Status 2 is passed on.
    if (rc == 1 && report->empty())
        rc = 0;
    if (rc == 0 && !report->empty())
        rc = 1;
    return rc;
}

// Unlike lab_start_bin, this hands on the whole environment of the test. A failed exec shows only
// as exit status 127, and the caller must reap the child.
pid_t lab_spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra,
                const std::string &log)
{
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++)
        envs.push_back(*e);
    envs.insert(envs.end(), extra.begin(), extra.end());
    std::vector<std::string> args = argv;
    std::vector<char *> ev, av;
    for (std::string &e : envs)
        ev.push_back(&e[0]);
    ev.push_back(nullptr);
    for (std::string &a : args)
        av.push_back(&a[0]);
    av.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execvpe(av[0], av.data(), ev.data());
        _exit(127);
    }
    return pid;
}

long lab_vm_size_kb(pid_t pid)
{
    std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t p = s.find("VmSize:");
    // The 7 skips "VmSize:", and atol passes over the blanks before the number.
    return p == std::string::npos ? -1 : atol(s.c_str() + p + 7);
}

pid_t lab_fake_app(const std::string &script, const std::string &rec, std::vector<std::string> env,
                   const std::string &log, std::string *why)
{
    env.push_back("FAKE_RECORD=" + rec);
    pid_t app = lab_spawn({"/usr/bin/python3", script}, env, log);
    long end = now_ms() + 15000;
    // A ready file left in rec by an earlier run would end the wait at once, so rec must start
    // without one.
    while (now_ms() < end && !file_exists(rec + "/ready"))
        usleep(20000);
    // Looks once more, as the file may have appeared during the last sleep.
    if (file_exists(rec + "/ready"))
        return app;
    if (why)
        *why = read_file(log);
    // The child is killed and reaped, so -1 leaves no process behind.
    if (app > 0) {
        kill(app, SIGKILL);
        waitpid(app, nullptr, 0);
    }
    return -1;
}
