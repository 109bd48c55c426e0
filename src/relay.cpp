// The reverse proxy. Each exchange owns one fixed block (the application
// reader, its answer's head and a 64 KiB window) whatever the sizes of the
// bodies: a request body goes to the application as it arrives, and the
// answer comes back through the answer side. A failure before anything
// went to the client is answered with a page that says what happened; a
// failure after that closes the client's connection, so that a short
// length or a missing last chunk tells the client the answer was cut,
// rather than passing it off as complete.
#include "relay.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "appfail.h"
#include "exchange.h"
#include "guard.h"
#include "metrics.h"
#include "pages.h"
#include "reader.h"
#include "request.h"
#include "response.h"
#include "tunnel.h"
#include "upans.h"
#include "uplog.h"
#include "upconn.h"
#include "upreq.h"
#include "util.h"

static const char TOO_LARGE[] = "body too large\n";

enum {
    PEER_CAP = 48,                                 // an address as text, IPv6 included
};

// Application connections held and how many may be: streams, tunnels and
// uploads can last, and must leave room for the daemon's own pages. A
// kept connection counts as held, so that the application never sees
// more connections than its share.
static int g_up_busy;
static int g_up_max = INT_MAX;

// The application connection this client connection kept for its next
// request, and whether the connection holds a place in the share (from
// its first exchange until it has no application connection left).
struct UpLink {
    int fd;                                        // -1 for none
    int64_t idle_since;                            // mono_ms its last answer ended
    int share;                                     // 1 while a place in g_up_busy is this connection's
};

// One per thread, and so one per client connection: the thread serves
// that connection alone, from its first request to its end.
static thread_local UpLink t_link = {-1, 0, 0};

// Everything one exchange with the application holds, allocated once
// for the client connection.
struct UpBlock {
    BufReader up;
    UpHead head;
    UpAnswer answer;
    char peer[PEER_CAP];                           // the client's address, "" until looked up
    char win[RELAY_WINDOW];                        // forwarded head and the body's first piece
};

void relay_limit(int max)
{
    g_up_max = max;
}

void relay_init(void)
{
    upconn_init();
}

// Takes a place in the share for this connection, unless it holds one:
// counted and checked in one step, so parallel takers never pass it.
static int share_take(void)
{
    if (t_link.share)
        return 1;
    int busy = __atomic_add_fetch(&g_up_busy, 1, __ATOMIC_ACQ_REL);
    if (busy > __atomic_load_n(&g_up_max, __ATOMIC_RELAXED)) {
        __atomic_sub_fetch(&g_up_busy, 1, __ATOMIC_ACQ_REL);
        return 0;
    }
    t_link.share = 1;
    return 1;
}

static void share_give(void)
{
    if (!t_link.share)
        return;
    __atomic_sub_fetch(&g_up_busy, 1, __ATOMIC_ACQ_REL);
    t_link.share = 0;
}

void relay_idle_close(void)
{
    if (t_link.fd >= 0)
        close(t_link.fd);
    t_link.fd = -1;
    share_give();
}

int64_t relay_idle_due(int64_t now)
{
    if (t_link.fd >= 0 && now - t_link.idle_since >= UP_IDLE_MS)
        relay_idle_close();
    return t_link.fd >= 0 ? t_link.idle_since + UP_IDLE_MS : 0;
}

// The connection for this request: the kept one when the request may
// ride on it and it is still clean, else a fresh one (*reused 0). The
// kept one is closed whenever it is not used: a client connection holds
// one application connection at most.
static int link_take(int may_reuse, int *reused)
{
    int fd = t_link.fd;
    t_link.fd = -1;
    *reused = 0;
    if (fd >= 0 && may_reuse && mono_ms() - t_link.idle_since < UP_IDLE_MS && upconn_idle_clean(fd)) {
        *reused = 1;
        return fd;
    }
    if (fd >= 0)
        close(fd);
    return upconn_open();
}

// After the exchange: the connection is kept for this client's next
// request, or closed.
static void link_settle(int fd, int keep)
{
    // Idle kept connections never fill the share: past three quarters of
    // it, connections go back at once, so clients that merely stay
    // connected cannot keep a newcomer from the application.
    long busy = __atomic_load_n(&g_up_busy, __ATOMIC_ACQUIRE);
    long max = __atomic_load_n(&g_up_max, __ATOMIC_RELAXED);
    if (busy * 4 > max * 3)
        keep = 0;
    if (!keep) {
        close(fd);
        return;
    }
    t_link.fd = fd;
    t_link.idle_since = mono_ms();
}

// Every failure of the application ends here: counted, and answered with
// the page its row in the failure table names (or the connection's end
// once part went out).
static int app_failed(Exchange *x, int cause)
{
    metrics_count_app_failure(cause);
    if (x->status)
        return ex_fate(x, EX_CLOSE);
    const AppFailureRow *row = appfail_row(cause);
    page_gateway(x, row ? row->status : 502);
    return x->fate;
}

// The one place that says the application's share is taken: the
// exchanges it may hold, or the descriptors this side may open. A body
// left unread ends the connection: skipping it at the pace the client
// chooses would hold one of the slots kept for everything else.
static int share_full(Exchange *x, int reason)
{
    metrics_count_refused(reason);
    if (!body_done(&x->q.body))
        ex_fate(x, EX_CLOSE);
    resp_busy(x);
    return x->fate;
}

// After a 101 the two connections are joined byte for byte, and the
// client's connection ends with the tunnel.
static int relay_switch(Exchange *x, UpBlock *b)
{
    ex_fate(x, EX_CLOSE);
    size_t hl = upans_switch_head(&b->head, b->answer.out, sizeof b->answer.out);
    if (hl == 0) {
        return app_failed(x, APP_FAULTY);
    }
    ex_sent(x, b->head.status);
    if (write_all(x->r.fd, b->answer.out, hl) == 0)
        tunnel_run(&x->r, &b->up, x->r.idle_ms);
    return x->fate;
}

// Sends the prepared request on fd and reads the answer's head: APP_OK,
// or the cause. *silent is 1 when the application sent not one byte back.
static int ask(BufReader *r, Request *q, UpBlock *b, const Outgoing *out, int fd, int *sent, int *silent)
{
    br_init(&b->up, fd, 0);
    *sent = upreq_send(r, q, b->win, sizeof b->win, out, fd);
    *silent = 0;
    if (*sent == SENT_CLIENT_FAILED)
        return APP_OK;
    // An application that stopped reading may still have answered; one
    // still waiting for the rest of the request hears that none comes, so
    // it answers or closes now rather than at its time limit.
    if (*sent == SENT_APP_FAILED)
        shutdown(fd, SHUT_WR);
    if (upans_read_head(&b->up, &b->head))
        return APP_OK;
    *silent = b->up.len == 0 && !is_timeout(b->up.err);
    return uplog_read_cause(b->up.err);
}

static int app_exchange(Exchange *x)
{
    BufReader *r = &x->r;
    Request *q = &x->q;
    // The block stays with the connection for its next requests: mapping
    // and unmapping it for every one would serialise busy threads.
    UpBlock *b = (UpBlock *)q->scratch;
    if (!b) {
        b = (UpBlock *)(q->scratch = malloc(sizeof *b));
        if (b)
            b->peer[0] = '\0';
    }
    if (!b) {
        // Out of memory fails this exchange alone.
        ex_fate(x, EX_CLOSE);
        page_gateway(x, 502);
        return x->fate;
    }
    // Looked up once per connection: the block lives as long as it does.
    if (!b->peer[0])
        guard_peer(r->fd, b->peer, sizeof b->peer);
    int may_reuse = upreq_may_reuse(q);
    Outgoing out;
    if (upreq_take(r, q, b->peer, may_reuse, !upans_reusable(x, nullptr, SENT_OK), b->win, sizeof b->win,
                        &out) != 0) {
        // The client's body broke off or was malformed: the application
        // never hears of it; the connection layer answers what it can.
        return ex_fate(x, EX_CLOSE);
    }
    int reused = 0;
    int fd = link_take(may_reuse, &reused);
    int sent = SENT_OK;
    int silent = 0;
    int cause = fd < 0 ? APP_REFUSED : ask(r, q, b, &out, fd, &sent, &silent);
    // A kept connection may have been closed by the application just as
    // it was taken: a request it never answered is sent once more on a
    // fresh one. Only requests held whole and safe to repeat ride on one.
    if (cause != APP_OK && reused && silent && out.whole) {
        close(fd);
        fd = upconn_open();
        reused = 0;
        cause = fd < 0 ? APP_REFUSED : ask(r, q, b, &out, fd, &sent, &silent);
    }
    if (fd < 0) {
        // Out of descriptors is this side's own load, not a missing application.
        if (upconn_no_fd(errno) && !x->status)
            return share_full(x, REFUSED_DESCRIPTORS);
        uplog_connect(errno);
        return app_failed(x, APP_REFUSED);
    }
    int keep = 0;
    if (sent == SENT_CLIENT_FAILED) {
        // The rest of the body broke off: the application gets no
        // complete request, and the client no relayed answer.
        ex_fate(x, EX_CLOSE);
    } else if (cause != APP_OK) {
        uplog_read(b->up.err);
        app_failed(x, cause);
    } else if (b->head.status == 101 && q->upgrade) {
        relay_switch(x, b);
    } else if (b->head.status == 101) {
        uplog_failure(APP_FAULTY, "101 to a request that asked for no upgrade");
        app_failed(x, APP_FAULTY);
    } else {
        if (sent == SENT_APP_FAILED)
            ex_fate(x, EX_CLOSE);
        b->answer.up = &b->up;
        b->answer.head = &b->head;
        b->answer.win = b->win;
        b->answer.win_cap = sizeof b->win;
        b->answer.sent = sent;
        cause = upans_relay(x, &b->answer);
        keep = cause == APP_OK && b->answer.reuse;
        if (cause != APP_OK)
            app_failed(x, cause);
    }
    link_settle(fd, keep);
    return x->fate;
}

int relay_request(Exchange *x)
{
    if (x->q.content_length > (int64_t)BODY_REQUEST_MAX) {
        ex_fate(x, EX_CLOSE);
        resp_send(x, 413, TEXT_PLAIN, TOO_LARGE, sizeof TOO_LARGE - 1, nullptr, nullptr);
        return x->fate;
    }
    if (!share_take())
        return share_full(x, REFUSED_APP_SHARE);
    int fate = app_exchange(x);
    // Without a kept connection nothing of the application's is held here.
    if (t_link.fd < 0)
        share_give();
    return fate;
}
