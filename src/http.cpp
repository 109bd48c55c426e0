#include "http.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conns.h"
#include "exchange.h"
#include "log.h"
#include "metrics.h"
#include "notify.h"
#include "response.h"
#include "text.h"
#include "util.h"

// The kernel cuts the listen queue to its own maximum (net.core.somaxconn):
// asking for the most lets a burst of connections wait there rather than
// have its SYNs dropped and retried a second later.
static const int LISTEN_BACKLOG = INT_MAX;
static const int MAX_CONNS_LIMIT = 1000000;
static const int RECV_TIMEOUT_S = 300;
static const int HEAD_TIMEOUT_MS = 30000;
static const int SEND_TIMEOUT_S = 30;
// A connection quiet for this long gives back its buffers and the stack
// its last request used; a busy one keeps them from request to request.
static const int SHED_AFTER_MS = 1000;
static const int64_t SKIP_BODY_MAX = 1048576;
static const useconds_t ACCEPT_RETRY_US = 10000;
static const int DEFAULT_MAX_CONNS = 1024;
static const int DEFAULT_PER_CLIENT = 64;
// Application exchanges leave this share of the cap (at least one slot)
// to new connections and the daemon's own pages.
static const int RESERVE_SHARE = 16;
// Descriptors kept for the daemon's own files, children and refusals,
// beyond the two a proxied connection uses.
static const int FD_RESERVE = 64;
// Refused connections are answered, then drained this long at most while
// the accept loop goes on; beyond this many at once they are just closed.
static const int LINGER_MAX = 32;
static const int LINGER_MS = 2000;
static const int64_t LINGER_BYTES = 1048576;
// A connection shut down to make room ends at once; the accept loop waits
// no longer than this for its slot.
static const int ROOM_WAIT_MS = 1000;
// After shutdown, exchanges in flight have this long to finish; what is
// left then (streams, tunnels) is closed with the process.
static const int STOP_GRACE_MS = 10000;
static const int STOP_STEP_MS = 100;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
static const size_t CONN_STACK = 4u << 20;         // sanitizers widen every frame
#else
static const size_t CONN_STACK = 256u << 10;       // deepest path (status page, router site) needs ~80 KiB
#endif

enum {
    SHED_MARGIN = 4096,                            // stack kept below the frame that sheds
};

RouteHandler g_handler;
static HttpConnHooks g_hooks;

void http_hooks(const HttpConnHooks *hooks)
{
    g_hooks = hooks ? *hooks : HttpConnHooks{};
}
int g_recv_timeout_s = RECV_TIMEOUT_S;
int g_head_timeout_ms = HEAD_TIMEOUT_MS;

static int tick_ms(void)
{
    int idle = g_recv_timeout_s * 1000;
    return idle < SHED_AFTER_MS ? idle : SHED_AFTER_MS;
}

/* ---- connections ---- */

struct StackSpan {
    uintptr_t lo;
    uintptr_t hi;
};

// What one connection holds while a request is in hand (its exchange)
// is given back whenever the connection has been quiet for a while.
static Exchange *conn_new(int fd)
{
    // Not zero-filled: every field is set before it is read.
    Exchange *c = (Exchange *)malloc(sizeof *c);
    if (!c)
        return nullptr;
    br_init(&c->r, fd, g_recv_timeout_s * 1000);
    ex_reset(c);
    c->q.scratch = nullptr;
    return c;
}

static void conn_free(Exchange *c)
{
    if (c)
        free(c->q.scratch);
    free(c);
}

static void stack_span(StackSpan *s)
{
    pthread_attr_t a;
    void *addr = nullptr;
    size_t size = 0;
    s->lo = s->hi = 0;
    if (pthread_getattr_np(pthread_self(), &a) != 0)
        return;
    if (pthread_attr_getstack(&a, &addr, &size) == 0) {
        s->lo = (uintptr_t)addr;
        s->hi = (uintptr_t)addr + size;
    }
    pthread_attr_destroy(&a);
}

// The pages below the running frame held the last request's buffers;
// the kernel takes them back and hands out zeroed ones when next touched.
static void stack_shed(const StackSpan *s)
{
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
    if (!s->lo || sp <= s->lo || sp > s->hi || sp - s->lo <= SHED_MARGIN + page)
        return;
    uintptr_t lo = (s->lo + page - 1) & ~(page - 1);
    uintptr_t hi = (sp - SHED_MARGIN) & ~(page - 1);
    if (hi > lo)
        madvise((void *)lo, hi - lo, MADV_DONTNEED);
}

// Waits up to ms for the client's next bytes. The application connection
// kept for them is closed on time meanwhile: a client that stays quiet
// must not hold the application's side open for as long as it stays.
static int wait_readable(int fd, int64_t ms)
{
    int64_t end = mono_ms() + ms;
    for (;;) {
        int64_t now = mono_ms();
        int64_t due = g_hooks.idle_due ? g_hooks.idle_due(now) : 0;
        int64_t left = end - now;
        if (left <= 0)
            return 0;
        if (due && due - now < left)
            left = due - now;
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (n > 0)
            return 1;
        if (n < 0 && errno != EINTR)
            return 0;
    }
}

// One receive, made again when a signal interrupted it.
static ssize_t recv_once(int fd, void *buf, size_t n)
{
    ssize_t got;
    do
        got = recv(fd, buf, n, 0);
    while (got < 0 && errno == EINTR);
    return got;
}

// 1 once bytes of the next request are buffered in *cp (allocated on
// demand), 0 when the connection is to end: closed, failed, idle, or
// past `until` (mono_ms, 0 for the idle limit) without a byte.
static int conn_await(int fd, Exchange **cp, const StackSpan *stack, int64_t until)
{
    Exchange *c = *cp;
    int64_t idle = until ? until - mono_ms() : (int64_t)g_recv_timeout_s * 1000;
    if (c && c->r.pos < c->r.len)
        return 1;
    if (c) {
        ssize_t n = recv_once(fd, c->r.buf, sizeof c->r.buf);
        if (n > 0) {
            c->r.len = (int)n;
            c->r.pos = 0;
            return 1;
        }
        if (n == 0 || !is_timeout(errno))
            return 0;
        conn_free(c);
        *cp = c = nullptr;
        stack_shed(stack);
        idle -= tick_ms();
    }
    if (!wait_readable(fd, idle)) {
        // A client silent past its first head's deadline is cut off.
        if (until)
            metrics_count_refused(REFUSED_HEAD_DEADLINE);
        return 0;
    }
    c = conn_new(fd);
    if (!c)
        return 0;
    *cp = c;
    ssize_t n = recv_once(fd, c->r.buf, sizeof c->r.buf);
    if (n <= 0)
        return 0;
    c->r.len = (int)n;
    c->r.pos = 0;
    return 1;
}

// After the handler: 1 when the connection can carry the next request.
// A body that failed leaves the rest of itself to be read as the next
// request; a small unread body is skipped; a large one, or one the client
// holds back until "100 Continue", ends the connection instead.
static int conn_after(BufReader *r, Request *q)
{
    if (q->body.fail != BODY_OK)
        return 0;
    if (q->body_read || body_done(&q->body))
        return 1;
    if (q->expect_continue)
        return 0;
    q->body.limit = SKIP_BODY_MAX;
    if (q->body.kind == BODY_LENGTH && q->body.left > (uint64_t)SKIP_BODY_MAX)
        return 0;
    char sink[4096];
    for (;;) {
        ssize_t n = body_next(r, &q->body, sink, sizeof sink);
        if (n == 0)
            return 1;
        if (n < 0)
            return 0;
    }
}

/* ---- the connection's slot ---- */

// The slot this thread's connection holds in the table, -1 for none.
static thread_local int t_slot = -1;

static int slot_move(int from, int to)
{
    return conns_move(t_slot, from, to);
}

/* ---- one connection ---- */

// Serves requests on fd until it ends; the first head is due by
// first_due (mono_ms), later ones within the head deadline of their
// first byte, after up to the idle limit between requests.
static void conn_serve(int fd, int64_t first_due)
{
    // A client that stops reading is dropped after this much time
    // without progress, and whatever it held is freed. The kernel's own
    // limit covers the case where it keeps growing its send buffer (which
    // counts as progress) while the client's window stays shut.
    sock_timeouts(fd, tick_ms(), SEND_TIMEOUT_S * 1000);
    unsigned int unacked_ms = SEND_TIMEOUT_S * 1000;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked_ms, sizeof unacked_ms);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    StackSpan stack;
    stack_span(&stack);
    Exchange *c = nullptr;
    int state = CONN_HEAD;
    int fate = EX_CLOSE;
    while (conn_await(fd, &c, &stack, state == CONN_HEAD ? first_due : 0)) {
        BufReader *r = &c->r;
        Request *q = &c->q;
        ex_reset(c);
        r->deadline = state == CONN_HEAD ? first_due : mono_ms() + g_head_timeout_ms;
        int ok = req_parse(r, q);
        r->deadline = 0;
        ex_open(c);
        if (!ok) {
            if (q->reject == 408)
                metrics_count_refused(REFUSED_HEAD_DEADLINE);
            fate = resp_end(c, q->reject);
            break;
        }
        if (!slot_move(state, CONN_BUSY)) {
            fate = EX_CLOSE;
            break;
        }
        state = CONN_BUSY;
        br_pace(r, q->body.kind != BODY_NONE && !body_done(&q->body));
        ex_fate(c, g_handler(c));
        // A body that fell behind its pace ends the exchange; the client
        // hears why unless an answer already went out.
        if (r->pace_cut) {
            metrics_count_refused(REFUSED_BODY_PACE);
            resp_end(c, 408);
        }
        // A refusal still to be answered is answered before the slot goes
        // idle, and what the client still sends is then drained.
        if (q->reject && !c->status) {
            fate = resp_end(c, q->reject);
            break;
        }
        if (q->reject || (c->fate == EX_KEEP && !conn_after(r, q)))
            ex_fate(c, EX_CLOSE);
        fate = resp_end(c, 0);
        br_pace(r, 0);
        slot_move(CONN_BUSY, CONN_IDLE);
        state = CONN_IDLE;
        if (fate != EX_KEEP)
            break;
    }
    // What is left is the close; it is bounded in time and its slot stays
    // closable, so it no longer holds a place in its address's share.
    conns_ending(t_slot);
    conn_free(c);
    if (g_hooks.conn_end)
        g_hooks.conn_end();
    // The client may still be sending what was refused: it is read and
    // dropped a while, so that it reads the answer rather than a reset.
    if (fate == EX_DRAIN && (state != CONN_BUSY || slot_move(CONN_BUSY, CONN_IDLE)))
        resp_drain(fd);
}

void *conn_thread(void *arg)
{
    int fd = (int)(intptr_t)arg;
    conn_serve(fd, mono_ms() + g_head_timeout_ms);
    close(fd);
    return nullptr;
}

// A connection of the listener's table: its slot index in arg.
static void *conn_slotted(void *arg)
{
    int i = (int)(intptr_t)arg;
    t_slot = i;
    int fd = conns_fd(i);
    conn_serve(fd, conns_since(i) + g_head_timeout_ms);
    // Out of the table before the descriptor can be reused.
    int left = conns_release(i);
    close(fd);
    // Once the load is gone, memory freed by its connections goes back.
    if (left == 0)
        malloc_trim(0);
    return nullptr;
}

/* ---- listener ---- */

// Refused connections: answered, half-closed, then read and dropped by
// the accept loop until they end or their time is up.
struct Linger {
    int fd;
    int64_t until;
    int64_t taken;
};

static Linger g_linger[LINGER_MAX];
static int g_nlinger;

static void linger_close(int k)
{
    close(g_linger[k].fd);
    g_linger[k] = g_linger[--g_nlinger];
}

// Answers 503 "server busy" on a connection no thread serves.
static void refuse(int c)
{
    // Only the answer's side of the exchange is set: no request is read.
    Exchange x;
    br_init(&x.r, c, 0);
    ex_reset(&x);
    sock_timeouts(c, 0, 1000);
    resp_busy(&x);
    if (g_nlinger >= LINGER_MAX || shutdown(c, SHUT_WR) != 0) {
        close(c);
        return;
    }
    g_linger[g_nlinger].fd = c;
    g_linger[g_nlinger].until = mono_ms() + LINGER_MS;
    g_linger[g_nlinger].taken = 0;
    g_nlinger++;
}

static void linger_service(const struct pollfd *p, int n)
{
    int64_t now = mono_ms();
    char sink[4096];
    for (int k = n - 1; k >= 0; k--) {
        int done = now >= g_linger[k].until;
        // Past its byte limit a refused client is no longer read, only
        // given the rest of its time to read the answer and go.
        if (!done && p[k].revents && g_linger[k].taken >= LINGER_BYTES) {
            done = 1;
        } else if (!done && p[k].revents) {
            ssize_t got = recv(g_linger[k].fd, sink, sizeof sink, MSG_DONTWAIT);
            if (got > 0)
                g_linger[k].taken += got;
            done = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
        }
        if (done)
            linger_close(k);
    }
}

// A count of connections from the environment; fallback when unset or
// not a count (said once in the log).
static int env_count(const char *name, int fallback)
{
    return (int)env_int(name, fallback, 1, MAX_CONNS_LIMIT, "a count");
}

// Test-only shorter limits, in milliseconds; never set on a unit.
static void test_limits(void)
{
    g_head_timeout_ms = (int)env_int("BRINDLET_TEST_HEAD_MS", g_head_timeout_ms, 1, INT_MAX, "a number of milliseconds");
    g_body_pace_ms = (int)env_int("BRINDLET_TEST_PACE_MS", g_body_pace_ms, 1, INT_MAX, "a number of milliseconds");
}

// The cap the descriptors allow: two per proxied connection, beyond the
// daemon's own reserve. Said in the log when it lowers the cap.
static int fd_cap(int cap)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return cap;
    long fit = ((long)rl.rlim_cur - FD_RESERVE - LINGER_MAX) / 2;
    if (fit < 1)
        fit = 1;
    if (fit >= cap)
        return cap;
    log_line("connection cap lowered from %d to %ld to fit %ld descriptors", cap, fit,
             (long)rl.rlim_cur);
    return (int)fit;
}

// Counts of refusals go to the log once a minute, not once a client.
static void refuse_logged(int c, LogThrottle *lg, const char *why)
{
    refuse(c);
    unsigned skipped = 0;
    if (log_due(lg, mono_ms(), &skipped))
        log_line("%s; %ld refused", why, (long)skipped + 1);
}

// Waits until the listener, a lingering connection or a freed slot
// needs the loop; listen says whether new connections are wanted now.
static void accept_wait(int s, int listen)
{
    struct pollfd p[LINGER_MAX + 2];
    int n = g_nlinger;
    int64_t now = mono_ms();
    int64_t soonest = -1;
    for (int k = 0; k < n; k++) {
        p[k].fd = g_linger[k].fd;
        p[k].events = (short)(g_linger[k].taken >= LINGER_BYTES ? POLLRDHUP : POLLIN);
        p[k].revents = 0;
        int64_t left = g_linger[k].until - now;
        if (soonest < 0 || left < soonest)
            soonest = left < 0 ? 0 : left;
    }
    p[n].fd = listen ? s : -1;
    p[n].events = POLLIN;
    p[n].revents = 0;
    // Watched even while listening: shutdown wakes the loop through it.
    p[n + 1].fd = conns_wake_fd();
    p[n + 1].events = POLLIN;
    p[n + 1].revents = 0;
    // With a watchdog armed the loop wakes often enough to show it moves.
    int tick = notify_tick_ms();
    if (tick >= 0 && (soonest < 0 || soonest > tick))
        soonest = tick;
    poll(p, (nfds_t)(n + 2), soonest < 0 ? -1 : (int)soonest);
    linger_service(p, n);
}

// After shutdown: connections between requests or waiting for a head
// end now, and again whenever an exchange ends, until none is left or
// the grace is over.
static void http_drain(void)
{
    int64_t until = mono_ms() + STOP_GRACE_MS;
    for (;;) {
        int live = conns_shed();
        if (live > 0 && mono_ms() < until) {
            struct pollfd w = {conns_wake_fd(), POLLIN, 0};
            poll(&w, 1, STOP_STEP_MS);
        }
        conns_wait_end();
        if (live == 0 || mono_ms() >= until)
            break;
        notify_beat();
    }
    for (int k = g_nlinger - 1; k >= 0; k--)
        linger_close(k);
}

void http_serve(int port, RouteHandler handler)
{
    g_handler = handler;
    test_limits();
    int cap = fd_cap(env_count("BRINDLET_MAX_CONNECTIONS", DEFAULT_MAX_CONNS));
    int per_client = env_count("BRINDLET_MAX_CONNECTIONS_PER_CLIENT", DEFAULT_PER_CLIENT);
    int reserve = cap / RESERVE_SHARE > 1 ? cap / RESERVE_SHARE : 1;
    if (g_hooks.bound)
        g_hooks.bound(cap - reserve > 1 ? cap - reserve : 1);
    if (conns_init(cap) != 0) {
        log_line("connection table: %s", strerror(errno));
        exit(1);
    }
    // Non-blocking: a client gone between the poll and the accept must
    // not stall the loop.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        log_line("socket: %s", strerror(errno));
        exit(1);
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons((uint16_t)port);
    if (bind(s, (struct sockaddr *)&a, sizeof a) != 0) {
        log_line("bind: %s", strerror(errno));
        exit(1);
    }
    if (listen(s, LISTEN_BACKLOG) != 0) {
        log_line("listen: %s", strerror(errno));
        exit(1);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, CONN_STACK);
    LogThrottle thread_log = LOG_THROTTLE_INIT;
    LogThrottle client_log = LOG_THROTTLE_INIT;
    char client_why[96];
    snprintf(client_why, sizeof client_why, "over %d connections from one client address", per_client);
    g_serving = 1;
    notify_stop_wake(conns_wake_fd());
    notify_watchdog_start();
    char ready[64];
    snprintf(ready, sizeof ready, "READY=1\nSTATUS=serving on port %d", port);
    notify_send(ready);
    for (;;) {
        notify_beat();
        if (notify_stopping())
            break;
        // New clients are taken while a slot is free or can be made free;
        // when every one is in an exchange they wait in the backlog, and
        // the first slot to free or go idle wakes the loop.
        int room = conns_wait_begin();
        accept_wait(s, room);
        if (!room)
            conns_wait_end();
        if (notify_stopping())
            break;
        if (!room)
            continue;
        // The slots may have filled with exchanges while the loop waited.
        if (!conns_room())
            continue;
        struct sockaddr_in peer;
        socklen_t plen = sizeof peer;
        int c = accept4(s, (struct sockaddr *)&peer, &plen, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                usleep(ACCEPT_RETRY_US);
            continue;
        }
        uint32_t addr = plen >= sizeof peer ? peer.sin_addr.s_addr : 0;
        // At the cap, the longest-waiting closable connection makes room.
        int i = conns_take(c, addr, per_client, ROOM_WAIT_MS);
        if (i == CONNS_OVER_CLIENT) {
            metrics_count_refused(REFUSED_CLIENT_SHARE);
            refuse_logged(c, &client_log, client_why);
            continue;
        }
        if (i < 0) {
            metrics_count_refused(REFUSED_CONN_CAP);
            refuse_logged(c, &thread_log, "no connection slot came free");
            continue;
        }
        pthread_t t;
        int err = pthread_create(&t, &attr, conn_slotted, (void *)(intptr_t)i);
        if (err != 0) {
            conns_untake(i);
            char why[96];
            snprintf(why, sizeof why, "cannot start a connection thread (%s)", strerror(err));
            metrics_count_refused(REFUSED_THREADS);
            refuse_logged(c, &thread_log, why);
        }
    }
    close(s);
    notify_send("STOPPING=1\nSTATUS=finishing the exchanges in flight");
    log_line("stopping; no new connections");
    http_drain();
    pthread_attr_destroy(&attr);
}

/* ---- the port ---- */

static const int DEFAULT_PORT = 80;

int http_port(void)
{
    // Either role: a developer runs the front door unprivileged on, say, 8080.
    return (int)env_int("BRINDLET_PORT", DEFAULT_PORT, 1, 65535, "a port");
}
