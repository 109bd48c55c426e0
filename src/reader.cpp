#include "reader.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>

#include "util.h"

// A body must go on: once its first window has passed, less than a KiB
// in any window ends it, so that a trickle cannot hold a connection for
// ever. Only time spent waiting for the client counts, so that a slow
// application does not count against the client. The window is counted
// in thirty slots; a window is read as its slots plus the one it is in,
// so a client is never cut before its full window has passed.
static const int BODY_PACE_MS = 30000;
static const int PACE_KIB = 1024;
static const int PACE_WINDOW_SLOTS = 30;

int g_body_pace_ms = BODY_PACE_MS;

void br_init(BufReader *r, int fd, int idle_ms)
{
    r->fd = fd;
    r->len = r->pos = 0;
    r->err = 0;
    r->idle_ms = idle_ms;
    r->deadline = 0;
    r->paced = 0;
    r->pace_cut = 0;
}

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

static int64_t pace_slot_ms(void)
{
    return g_body_pace_ms / PACE_WINDOW_SLOTS > 0 ? g_body_pace_ms / PACE_WINDOW_SLOTS : 1;
}

void br_pace(BufReader *r, int on)
{
    r->paced = on;
    r->pace_cut = 0;
    r->pace_total = 0;
    r->pace_slot = 0;
    memset(r->pace_bytes, 0, sizeof r->pace_bytes);
}

// Counts a wait of w ms that brought got bytes; -1 once the last window
// brought less than a KiB.
static int pace_note(BufReader *r, int64_t w, ssize_t got)
{
    r->pace_total += w;
    int64_t slot = r->pace_total / pace_slot_ms();
    for (int64_t s = r->pace_slot + 1; s <= slot && s <= r->pace_slot + PACE_SLOTS; s++)
        r->pace_bytes[s % PACE_SLOTS] = 0;
    r->pace_slot = slot;
    int32_t *here = &r->pace_bytes[slot % PACE_SLOTS];
    if (got > 0)
        *here = got >= PACE_KIB || *here + got >= PACE_KIB ? PACE_KIB : *here + (int32_t)got;
    if (r->pace_total < g_body_pace_ms)
        return 0;
    int64_t sum = 0;
    for (int k = 0; k <= PACE_WINDOW_SLOTS && k <= slot; k++)
        sum += r->pace_bytes[(slot - k) % PACE_SLOTS];
    return sum < PACE_KIB ? -1 : 0;
}

// One receive into dst. A client socket times out every tick so that a
// quiet connection can shed memory; here those ticks are waited through
// until the idle limit or the head deadline has passed.
static ssize_t br_recv(BufReader *r, void *dst, size_t n)
{
    int64_t since = 0;
    int64_t idle = r->idle_ms;
    // A silent body is cut by its pace; this only bounds a reader whose
    // socket never times out in between.
    int64_t pace_idle = g_body_pace_ms + 2 * pace_slot_ms();
    if (r->paced && (idle <= 0 || idle > pace_idle))
        idle = pace_idle;
    for (;;) {
        int64_t t0 = r->paced ? mono_ms() : 0;
        ssize_t got = recv(r->fd, dst, n, 0);
        if (r->paced && pace_note(r, mono_ms() - t0, got) != 0) {
            r->pace_cut = 1;
            r->err = ETIMEDOUT;
            return -1;
        }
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
        if (is_timeout(e) && idle > 0) {
            int64_t now = mono_ms();
            if (!since)
                since = now - recv_tick_ms(r->fd);
            if (now - since < idle && (!r->deadline || now < r->deadline))
                continue;
            e = ETIMEDOUT;
            if (r->paced)
                r->pace_cut = 1;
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
