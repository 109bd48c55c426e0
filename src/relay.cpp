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

// Everything one exchange holds, allocated once for it.
struct Exchange {
    BufReader up;
    UpHead head;
    UpAnswer answer;
    char peer[PEER_CAP];                           // the client's address, "" until looked up
    char win[RELAY_WINDOW];                        // forwarded head and the body's first piece
};

void up_limit(int max)
{
    g_up_max = max;
}

void relay_init(void)
{
    up_conn_init();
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
    if (fd >= 0 && may_reuse && mono_ms() - t_link.idle_since < UP_IDLE_MS && up_idle_clean(fd)) {
        *reused = 1;
        return fd;
    }
    if (fd >= 0)
        close(fd);
    return up_connect();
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
static void up_failed(BufReader *r, Request *q, int cause)
{
    metrics_count_app_failure(cause);
    if (r->sent) {
        q->keep_alive = 0;
        return;
    }
    const AppFailureRow *row = appfail_row(cause);
    page_gateway(r, row ? row->status : 502);
}

// The one place that says the application's share is taken: the
// exchanges it may hold, or the descriptors this side may open. A body
// left unread ends the connection: skipping it at the pace the client
// chooses would hold one of the slots kept for everything else.
static void share_full(BufReader *r, Request *q, int reason)
{
    metrics_count_refused(reason);
    if (!body_done(&q->body))
        q->keep_alive = 0;
    resp_busy(r);
}

// A fresh reader over the application connection fd.
static void up_reader(BufReader *up, int fd)
{
    up->fd = fd;
    up->len = up->pos = 0;
    up->err = 0;
    up->idle_ms = 0;
    up->deadline = 0;
    up->sent = 0;
    up->head_only = 0;
    up->say_alive = 0;
    up->paced = 0;
    up->pace_cut = 0;
}

// After a 101 the two connections are joined byte for byte.
static void relay_switch(BufReader *r, Request *q, Exchange *x)
{
    q->keep_alive = 0;
    size_t hl = up_switch_head(&x->head, x->answer.out, sizeof x->answer.out);
    if (hl == 0) {
        up_failed(r, q, APP_FAULTY);
        return;
    }
    r->sent = x->head.status;
    if (write_all(r->fd, x->answer.out, hl) != 0)
        return;
    tunnel_run(r, &x->up, r->idle_ms);
}

// Sends the prepared request on fd and reads the answer's head: APP_OK,
// or the cause. *silent is 1 when the application sent not one byte back.
static int ask(BufReader *r, Request *q, Exchange *x, const Outgoing *out, int fd, int *sent, int *silent)
{
    up_reader(&x->up, fd);
    *sent = up_send_request(r, q, x->win, sizeof x->win, out, fd);
    *silent = 0;
    if (*sent == SENT_CLIENT_FAILED)
        return APP_OK;
    // An application that stopped reading may still have answered; one
    // still waiting for the rest of the request hears that none comes, so
    // it answers or closes now rather than at its time limit.
    if (*sent == SENT_APP_FAILED)
        shutdown(fd, SHUT_WR);
    if (up_read_head(&x->up, &x->head))
        return APP_OK;
    *silent = x->up.len == 0 && !is_timeout(x->up.err);
    return up_read_cause(x->up.err);
}

static void exchange(BufReader *r, Request *q)
{
    // The block stays with the connection for its next requests: mapping
    // and unmapping it for every one would serialise busy threads.
    Exchange *x = (Exchange *)q->scratch;
    if (!x) {
        x = (Exchange *)(q->scratch = malloc(sizeof *x));
        if (x)
            x->peer[0] = '\0';
    }
    if (!x) {
        // Out of memory fails this exchange alone.
        q->keep_alive = 0;
        page_gateway(r, 502);
        return;
    }
    // Looked up once per connection: the block lives as long as it does.
    if (!x->peer[0])
        guard_peer(r->fd, x->peer, sizeof x->peer);
    int may_reuse = up_may_reuse(q);
    Outgoing out;
    if (up_take_request(r, q, x->peer, may_reuse, !up_reusable(q, nullptr, SENT_OK), x->win, sizeof x->win,
                        &out) != 0) {
        // The client's body broke off or was malformed: the application
        // never hears of it; the connection layer answers what it can.
        q->keep_alive = 0;
        return;
    }
    int reused = 0;
    int fd = link_take(may_reuse, &reused);
    int sent = SENT_OK;
    int silent = 0;
    int cause = fd < 0 ? APP_REFUSED : ask(r, q, x, &out, fd, &sent, &silent);
    // A kept connection may have been closed by the application just as
    // it was taken: a request it never answered is sent once more on a
    // fresh one. Only requests held whole and safe to repeat ride on one.
    if (cause != APP_OK && reused && silent && out.whole) {
        close(fd);
        fd = up_connect();
        reused = 0;
        cause = fd < 0 ? APP_REFUSED : ask(r, q, x, &out, fd, &sent, &silent);
    }
    if (fd < 0) {
        // Out of descriptors is this side's own load, not a missing application.
        if (up_no_fd(errno) && !r->sent) {
            share_full(r, q, REFUSED_DESCRIPTORS);
        } else {
            up_log_connect(errno);
            up_failed(r, q, APP_REFUSED);
        }
        return;
    }
    int keep = 0;
    if (sent == SENT_CLIENT_FAILED) {
        // The rest of the body broke off: the application gets no
        // complete request, and the client no relayed answer.
        q->keep_alive = 0;
    } else if (cause != APP_OK) {
        up_log_read(x->up.err);
        up_failed(r, q, cause);
    } else if (x->head.status == 101 && q->upgrade) {
        relay_switch(r, q, x);
    } else if (x->head.status == 101) {
        up_log_failure(APP_FAULTY, "101 to a request that asked for no upgrade");
        up_failed(r, q, APP_FAULTY);
    } else {
        if (sent == SENT_APP_FAILED)
            q->keep_alive = 0;
        x->answer.up = &x->up;
        x->answer.head = &x->head;
        x->answer.win = x->win;
        x->answer.win_cap = sizeof x->win;
        x->answer.sent = sent;
        cause = up_relay_answer(r, q, &x->answer);
        keep = cause == APP_OK && x->answer.reuse;
        if (cause != APP_OK)
            up_failed(r, q, cause);
    }
    link_settle(fd, keep);
}

void proxy(BufReader *r, Request *q)
{
    if (q->content_length > (int64_t)BODY_REQUEST_MAX) {
        q->keep_alive = 0;
        r->say_alive = 0;
        resp(r, 413, TEXT_PLAIN, TOO_LARGE, sizeof TOO_LARGE - 1, nullptr, nullptr);
        return;
    }
    if (!share_take()) {
        share_full(r, q, REFUSED_APP_SHARE);
        return;
    }
    exchange(r, q);
    // Without a kept connection nothing of the application's is held here.
    if (t_link.fd < 0)
        share_give();
}
