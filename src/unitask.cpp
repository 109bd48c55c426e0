// The units' status asked over the machine network: one round of
// non-blocking connections under one poll, at most ASK_PARALLEL open,
// each given ASK_TIMEOUT_MS from its connect.
#include "unitask.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util.h"

// Asks many addresses for their status over plain HTTP from one thread. A round fills free slots
// with new connections, polls the open ones, and steps each ready socket through sending its
// request and then collecting its answer until that parses. A slot is in use while its fd is not
// negative, and closing it lets the next address in. Results land in the caller's array at the
// index the address had, so the order in which units answer does not matter.
enum {
    ASK_PARALLEL = 64,                             // connections open at once in one round
    ASK_TIMEOUT_MS = 1000,                         // a unit silent this long has no front door
};

static const char ASK_REQUEST[] =
    "GET /status HTTP/1.1\r\nHost: %s\r\nAccept: application/json\r\nConnection: close\r\n\r\n";

static std::atomic<uint64_t> g_asked;

struct Ask {
    int fd;
    int idx;
    int sending;                                   // 1 until the request is out
    size_t sent;
    size_t req_len;
    size_t got;
    int64_t deadline;
    char req[UNITASK_REQUEST_CAP];
    char buf[UNITASK_ANSWER_CAP];
};

// The answer so far: 1 when it is a 200 whose body is a whole status object.
static int answer_read(Ask *a, UnitStatus *st)
{
    // There is room for this byte because ask_step never receives more than the buffer size less
    // one.
    a->buf[a->got] = '\0';
    // "HTTP/1.x 200 " is 13 bytes: shorter, and the status is not here yet.
    if (a->got < 13 || strncmp(a->buf, "HTTP/1.", 7) != 0 || strncmp(a->buf + 8, " 200 ", 5) != 0)
        return 0;
    const char *body = strstr(a->buf, "\r\n\r\n");
    if (!body)
        return 0;
    body += 4;
    return json_status_parse(body, a->got - (size_t)(body - a->buf), st);
}

// Leaves fd at -1 when the ask could not begin; the round then moves on to the next address
// without counting it as active.
static void ask_start(Ask *a, int idx, const char *ip)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(UNITASK_PORT);
    a->fd = -1;
    a->idx = idx;
    a->sent = 0;
    a->got = 0;
    a->sending = 1;
    a->deadline = mono_ms() + ASK_TIMEOUT_MS;
    int n = snprintf(a->req, sizeof a->req, ASK_REQUEST, ip);
    if (n <= 0 || (size_t)n >= sizeof a->req || inet_pton(AF_INET, ip, &sa.sin_addr) != 1)
        return;
    a->req_len = (size_t)n;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) < 0 && errno != EINPROGRESS) {
        close(fd);
        return;
    }
    // Counts connections begun, so an ask that later times out or is refused is included.
    g_asked++;
    a->fd = fd;
}

// One step on a ready socket; 1 when the ask is over (its result in st).
static int ask_step(Ask *a, short revents, UnitStatus *st)
{
    if (a->sending) {
        int err = 0;
        socklen_t len = sizeof err;
        // A non-blocking connect that fails also reports the socket as ready; only SO_ERROR tells
        // it from one that succeeded.
        if (getsockopt(a->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0)
            return 1;
        ssize_t w = send(a->fd, a->req + a->sent, a->req_len - a->sent, MSG_NOSIGNAL);
        if (w < 0)
            return errno != EAGAIN && errno != EINTR;
        a->sent += (size_t)w;
        a->sending = a->sent < a->req_len;
        return 0;
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR)))
        return 0;
    ssize_t got = recv(a->fd, a->buf + a->got, sizeof a->buf - 1 - a->got, 0);
    if (got < 0)
        return errno != EAGAIN && errno != EINTR;
    a->got += (size_t)got;
    // Tried after every read, so a whole answer ends the ask without waiting for the unit to
    // close.
    if (answer_read(a, st))
        return 1;
    return got == 0 || a->got == sizeof a->buf - 1;
}

void unitask_round(const char *const *ips, int n, UnitStatus *res)
{
    // Blanked before anything can fail: if the slots cannot be allocated, the caller still gets
    // defined rows.
    for (int i = 0; i < n; i++)
        json_status_blank(&res[i]);
    Ask *slots = (Ask *)malloc(sizeof(Ask) * ASK_PARALLEL);
    if (!slots)
        return;
    struct pollfd pf[ASK_PARALLEL];
    int which[ASK_PARALLEL];
    for (int s = 0; s < ASK_PARALLEL; s++)
        slots[s].fd = -1;
    int next = 0, active = 0;
    while (next < n || active > 0) {
        for (int s = 0; s < ASK_PARALLEL && next < n; s++) {
            if (slots[s].fd >= 0)
                continue;
            ask_start(&slots[s], next, ips[next]);
            next++;
            if (slots[s].fd >= 0)
                active++;
        }
        int np = 0;
        int64_t now = mono_ms(), wait = ASK_TIMEOUT_MS;
        for (int s = 0; s < ASK_PARALLEL; s++) {
            if (slots[s].fd < 0)
                continue;
            pf[np].fd = slots[s].fd;
            pf[np].events = slots[s].sending ? POLLOUT : POLLIN;
            // An interrupted poll falls through to the loop below, which must then find no events.
            pf[np].revents = 0;
            which[np++] = s;
            if (slots[s].deadline - now < wait)
                wait = slots[s].deadline - now;
        }
        // Every connection just tried failed at once. With 100 addresses, the first 64 may fail
        // here and the next pass starts the other 36.
        if (np == 0)
            continue;
        // A deadline already past gives a negative wait, which poll would take as no limit, hence
        // the zero.
        if (poll(pf, (nfds_t)np, wait > 0 ? (int)wait : 0) < 0 && errno != EINTR)
            break;
        now = mono_ms();
        for (int i = 0; i < np; i++) {
            Ask *a = &slots[which[i]];
            UnitStatus *st = &res[a->idx];
            int over = pf[i].revents ? ask_step(a, pf[i].revents, st) : 0;
            // The step runs before the deadline is checked, so an answer ready at the last moment
            // still counts.
            if (over || now >= a->deadline) {
                close(a->fd);
                a->fd = -1;
                active--;
            }
        }
    }
    // Sockets are still open here only when poll failed and broke the loop.
    for (int s = 0; s < ASK_PARALLEL; s++)
        if (slots[s].fd >= 0)
            close(slots[s].fd);
    free(slots);
}

uint64_t unitask_sent(void)
{
    return g_asked.load();
}
