#include "util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "log.h"

int write_all(int fd, const void *bytes, size_t n)
{
    const char *p = (const char *)bytes;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

int write_allv(int fd, struct iovec *iov, int cnt)
{
    while (cnt > 0) {
        ssize_t w = writev(fd, iov, cnt);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // Step over what went out; a part written in half is resumed.
        while (cnt > 0 && (size_t)w >= iov->iov_len) {
            w -= (ssize_t)iov->iov_len;
            iov++;
            cnt--;
        }
        if (cnt > 0) {
            iov->iov_base = (char *)iov->iov_base + w;
            iov->iov_len -= (size_t)w;
        }
    }
    return 0;
}

int64_t mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Reads up to size-1 bytes of fd into buf (NUL added); 1 more byte is
// looked for so *cut tells a longer file. Bytes read, or -1 (errno set).
static long read_fd_text(int fd, char *buf, size_t size, int *cut)
{
    size_t got = 0;
    *cut = 0;
    for (;;) {
        char probe;
        int full = got >= size - 1;
        ssize_t n = full ? read(fd, &probe, 1) : read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            buf[got] = '\0';
            return -1;
        }
        if (n == 0)
            break;
        if (full) {
            *cut = 1;
            break;
        }
        got += (size_t)n;
    }
    buf[got] = '\0';
    return (long)got;
}

int read_text_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int cut;
    long got = read_fd_text(fd, buf, size, &cut);
    int err = errno;
    close(fd);
    errno = err;
    return (int)got;
}

char *read_text_whole(const char *path, size_t max, const char *what, std::atomic<int> *said)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Sized by the file when it says its size (a /proc file says 0).
    size_t cap = max + 1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && (uint64_t)st.st_size < max)
        cap = (size_t)st.st_size + 2;
    char *buf = (char *)malloc(cap);
    int cut = 0;
    long got = buf ? read_fd_text(fd, buf, cap, &cut) : -1;
    // A file that grew since fstat is read again to the bound.
    if (got >= 0 && cut && cap < max + 1) {
        char *more = (char *)realloc(buf, max + 1);
        if (more && lseek(fd, 0, SEEK_SET) == 0) {
            buf = more;
            got = read_fd_text(fd, buf, max + 1, &cut);
        } else {
            free(more ? more : buf);
            buf = nullptr;
            got = -1;
        }
    }
    close(fd);
    if (got < 0) {
        free(buf);
        return nullptr;
    }
    if (cut && said && said->exchange(1) == 0)
        log_line("%s %s is longer than %zu bytes; only that much is read", what, path, max);
    return buf;
}

static void set_timeout(int fd, int opt, int ms)
{
    if (ms <= 0)
        return;
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

void sock_timeouts(int fd, int recv_ms, int send_ms)
{
    set_timeout(fd, SO_RCVTIMEO, recv_ms);
    set_timeout(fd, SO_SNDTIMEO, send_ms);
}

int tcp_connect(const char *host, int port, int timeout_ms)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    int flags = -1;
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1)
        goto fail;
    flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0)
        goto fail;
    if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        if (errno != EINPROGRESS)
            goto fail;
        struct pollfd pfd = {s, POLLOUT, 0};
        int pr;
        do
            pr = poll(&pfd, 1, timeout_ms);
        while (pr < 0 && errno == EINTR);
        if (pr == 0)
            errno = ETIMEDOUT;
        if (pr <= 0)
            goto fail;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            goto fail;
        // The caller tells a refusal from a time-out by errno.
        if (err != 0) {
            errno = err;
            goto fail;
        }
    }
    if (fcntl(s, F_SETFL, flags) < 0)
        goto fail;
    return s;
fail:
    int e = errno;
    close(s);
    errno = e;
    return -1;
}

int hex_token(char *out, size_t size)
{
    unsigned char raw[16];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // The device may hand out fewer bytes than asked, or be interrupted.
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = read(fd, raw + got, sizeof raw - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (got != sizeof raw || size <= 32)
        return 0;
    for (size_t i = 0; i < sizeof raw; i++)
        snprintf(out + 2 * i, 3, "%02x", raw[i]);
    return 1;
}

int parse_int(const char *text, long long min, long long max, long long *out)
{
    // strtoll alone would take leading blanks and a '+', and a prefix.
    if (!text)
        return 0;
    const char *digits = text[0] == '-' ? text + 1 : text;
    if (*digits < '0' || *digits > '9')
        return 0;
    int saved = errno;
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(text, &end, 10);
    int whole = errno == 0 && *end == '\0' && n >= min && n <= max;
    errno = saved;
    if (whole)
        *out = n;
    return whole;
}

long env_int(const char *name, long fallback, long min, long max, const char *what)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return fallback;
    long long n;
    if (!parse_int(v, min, max, &n)) {
        log_line("%s=%s is not %s; using %ld", name, v, what, fallback);
        return fallback;
    }
    return (long)n;
}

// Tests move the clock of the wrong-password delay and the login tokens.
static const char SKEW_ENV[] = "BRINDLET_TEST_CLOCK_SKEW_FILE";
enum { SKEW_CAP = 32 };

int64_t mono_s_skewed(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t now = (int64_t)ts.tv_sec;
    // Tests move the clock forward instead of waiting for minutes; "=N"
    // stops it at N, so that no second can pass between a try and a look.
    const char *skew = getenv(SKEW_ENV);
    if (skew && *skew) {
        // One line, "N" or "=N"; anything else is no skew.
        char text[SKEW_CAP];
        int n = read_text_file(skew, text, sizeof text);
        if (n > 0 && text[n - 1] == '\n')
            text[n - 1] = '\0';
        long long v;
        if (n > 0 && parse_int(text + (text[0] == '='), INT64_MIN, INT64_MAX, &v))
            now = text[0] == '=' ? v : now + v;
    }
    return now;
}
