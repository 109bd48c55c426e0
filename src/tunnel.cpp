// One poll loop, one fixed buffer per direction: a reader's buffer holds
// what came from its socket and is still due to the other one. A side is
// read only while its buffer is empty, so nothing grows with the traffic,
// and an end of stream is passed on as a half-close once its buffer has
// drained, so a peer that closes only its sending side still hears the
// rest.
#include "tunnel.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/socket.h>

#include "util.h"

struct Side {
    BufReader *in;                                 // its buffer holds bytes for the other side
    int eof;                                       // 1 once this side has sent its end of stream
    int passed;                                    // 1 once that end went on as a half-close
};

static int pending(const Side *s)
{
    return s->in->pos < s->in->len;
}

// Reads what this side has sent. 0, or -1 when the tunnel must end.
static int take(Side *s)
{
    ssize_t n = recv(s->in->fd, s->in->buf, sizeof s->in->buf, MSG_DONTWAIT);
    if (n > 0) {
        s->in->len = (int)n;
        s->in->pos = 0;
        return 0;
    }
    if (n == 0) {
        s->eof = 1;
        return 0;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// Writes what this side holds to the other one. 0, or -1 to end.
static int give(Side *s, int to_fd)
{
    BufReader *b = s->in;
    ssize_t n = send(to_fd, b->buf + b->pos, (size_t)(b->len - b->pos), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
        b->pos += (int)n;
        return 0;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

static void pass_end(Side *s, int to_fd)
{
    if (s->eof && !pending(s) && !s->passed) {
        shutdown(to_fd, SHUT_WR);
        s->passed = 1;
    }
}

void tunnel_run(BufReader *a, BufReader *b, int idle_ms)
{
    Side side[2] = {{a, 0, 0}, {b, 0, 0}};
    int64_t last = mono_ms();
    for (;;) {
        for (int i = 0; i < 2; i++)
            pass_end(&side[i], side[1 - i].in->fd);
        if (side[0].passed && side[1].passed)
            return;
        // A side with nothing asked of it is left out of the poll: a
        // hang-up it reports would wake the loop again and again while
        // the other side is stuck, and nothing could be done about it.
        struct pollfd p[2];
        for (int i = 0; i < 2; i++) {
            p[i].events = (short)((!pending(&side[i]) && !side[i].eof ? POLLIN : 0) |
                                  (pending(&side[1 - i]) ? POLLOUT : 0));
            p[i].fd = p[i].events ? side[i].in->fd : -1;
            p[i].revents = 0;
        }
        // The idle limit runs from the last byte moved, whatever woke
        // the loop since.
        int64_t left = idle_ms - (mono_ms() - last);
        if (left <= 0)
            return;
        int n = poll(p, 2, left > INT_MAX ? INT_MAX : (int)left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        int moved = 0;
        for (int i = 0; i < 2; i++) {
            short ev = p[i].revents;
            int here = 0;
            if (ev & (POLLERR | POLLNVAL))
                return;
            if (ev & POLLOUT) {
                int before = side[1 - i].in->pos;
                if (give(&side[1 - i], p[i].fd) != 0)
                    return;
                here |= side[1 - i].in->pos != before;
            }
            // A hang-up shows on the next read as the end of the stream.
            if ((ev & (POLLIN | POLLHUP)) && !pending(&side[i]) && !side[i].eof) {
                if (take(&side[i]) != 0)
                    return;
                here |= pending(&side[i]) || side[i].eof;
            }
            // A hang-up on a side where nothing could be moved leaves
            // nothing this side could still do.
            if ((ev & POLLHUP) && !here)
                return;
            moved |= here;
        }
        if (moved)
            last = mono_ms();
    }
}
