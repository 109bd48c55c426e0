#include "reader.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>

#include "util.h"

int is_timeout(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT;
}

// The socket's own receive time-out in milliseconds, 0 when none is set.
static int64_t recv_tick_ms(int fd)
{
    struct timeval tv = {0, 0};
    socklen_t len = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0)
        return 0;
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// One receive into dst. A client socket times out every tick so that a
// quiet connection can shed memory; here those ticks are waited through
// until the idle limit or the head deadline has passed.
static ssize_t br_recv(BufReader *r, void *dst, size_t n)
{
    int64_t since = 0;
    for (;;) {
        ssize_t got = recv(r->fd, dst, n, 0);
        if (got > 0 && r->deadline && mono_ms() > r->deadline) {
            r->err = ETIMEDOUT;
            return -1;
        }
        if (got >= 0) {
            r->err = 0;
            return got;
        }
        int e = errno;
        if (e == EINTR)
            continue;
        if (is_timeout(e) && r->idle_ms > 0) {
            int64_t now = mono_ms();
            if (!since)
                since = now - recv_tick_ms(r->fd);
            if (now - since < r->idle_ms && (!r->deadline || now < r->deadline))
                continue;
            e = ETIMEDOUT;
        }
        r->err = e;
        return -1;
    }
}

int br_fill(BufReader *r)
{
    if (r->pos < r->len)
        return 1;
    ssize_t n = br_recv(r, r->buf, sizeof r->buf);
    if (n <= 0)
        return 0;
    r->len = (int)n;
    r->pos = 0;
    return 1;
}

int br_line(BufReader *r, char *out, int cap)
{
    int n = 0;
    for (;;) {
        if (!br_fill(r))
            return -1;
        char c = r->buf[r->pos++];
        if (c == '\n')
            break;
        if (n >= cap - 1)
            return -1;
        out[n++] = c;
    }
    if (n > 0 && out[n - 1] == '\r')
        n--;
    out[n] = '\0';
    return n;
}

int br_read(BufReader *r, void *dst, size_t n)
{
    size_t got = 0;
    while (got < n) {
        if (r->pos < r->len) {
            size_t avail = (size_t)(r->len - r->pos);
            size_t take = n - got < avail ? n - got : avail;
            if (dst)
                memcpy((char *)dst + got, r->buf + r->pos, take);
            r->pos += (int)take;
            got += take;
        } else if (!br_fill(r)) {
            return -1;
        }
    }
    return 0;
}

ssize_t br_some(BufReader *r, void *dst, size_t n)
{
    if (r->pos < r->len) {
        size_t avail = (size_t)(r->len - r->pos);
        size_t take = n < avail ? n : avail;
        memcpy(dst, r->buf + r->pos, take);
        r->pos += (int)take;
        return (ssize_t)take;
    }
    return br_recv(r, dst, n);
}

int br_line_raw(BufReader *r, char *out, int cap)
{
    int n = 0;
    for (;;) {
        if (!br_fill(r))
            return -2;
        char *start = r->buf + r->pos;
        int avail = r->len - r->pos;
        char *nl = (char *)memchr(start, '\n', (size_t)avail);
        int take = nl ? (int)(nl - start) : avail;
        if (n + take > cap - 1)
            return -1;
        memcpy(out + n, start, (size_t)take);
        n += take;
        r->pos += take + (nl ? 1 : 0);
        if (nl)
            break;
    }
    out[n] = '\0';
    return n;
}
