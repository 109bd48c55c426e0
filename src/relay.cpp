// The reverse proxy. Each exchange owns one fixed block (the application
// reader, its answer's head and a 64 KiB window) whatever the sizes of the
// bodies: a request body goes to the application as it arrives, and an
// answer that fits the window is sent whole under an exact length, while
// a longer one streams on as the application sends it. A failure before
// anything went to the client is answered with a page that says what
// happened; a failure after that closes the client's connection, so that
// a short length or a missing last chunk tells the client the answer was
// cut, rather than passing it off as complete.
#include "relay.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "guard.h"
#include "pages.h"
#include "reader.h"
#include "request.h"
#include "response.h"
#include "text.h"
#include "tunnel.h"
#include "uplog.h"
#include "util.h"

static const char APP_HOST[] = "127.0.0.1";
static const int APP_PORT = 8090;
static const int APP_CONNECT_MS = 30000;
static const int APP_TIMEOUT_S = 30;                // default silence the application may keep
static const long APP_TIMEOUT_MAX_S = 86400;
static const char APP_TIMEOUT_ENV[] = "BRINDLET_APP_TIMEOUT";
static const int UP_LINE_CAP = 8300;
static const int PROBE_CONNECT_MS = 1000;
static const int PROBE_IO_TIMEOUT_MS = 1000;
static const int PROBE_LINE_CAP = 256;
static const char PROBE_REQUEST[] =
    "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8090\r\nConnection: close\r\n\r\n";
static const char TOO_LARGE[] = "body too large\n";
static const char LAST_CHUNK[] = "0\r\n\r\n";
static const char TOK_NAME[] = "net_tok";         // the settings login cookie

static const char APP_DOWN_TITLE[] = "Application Not Running";
static const char APP_DOWN_BODY[] =
    "<p><b>The application is not running on this unit.</b></p><p>The platform layer (this "
    "page, <a class='inline' href='/status'>/status</a>, "
    "<a class='inline' href='/network'>/network</a>) remains available. "
    "To restore or replace the application, "
    "follow the unit service procedure (SSH or serial console), or power-cycle the unit to "
    "restart all software.</p>";
static const char BAD_GATEWAY_TITLE[] = "Bad Gateway";
static const char BAD_GATEWAY_BODY[] =
    "<p><b>The application answered, but not in a form that can be passed on.</b></p><p>The "
    "platform layer (this page, <a class='inline' href='/status'>/status</a>, "
    "<a class='inline' href='/network'>/network</a>) remains available. Try again; if this keeps "
    "happening, the application needs attention: follow the unit service procedure (SSH or "
    "serial console), or power-cycle the unit to restart all software.</p>";
static const char TIMEOUT_TITLE[] = "Gateway Timeout";
static const char TIMEOUT_BODY[] =
    "<p><b>The application did not answer in time.</b></p><p>The platform layer (this page, "
    "<a class='inline' href='/status'>/status</a>, "
    "<a class='inline' href='/network'>/network</a>) remains available. The "
    "application may be busy: try again in a moment. If it keeps happening, check "
    "<a class='inline' href='/status'>/status</a>, then follow the unit service procedure "
    "(SSH or serial console), or power-cycle the unit to restart all software.</p>";

enum {
    OUT_EXTRA = 1024,
    PEER_CAP = 48,                                 // an address as text, IPv6 included
};

// Seconds of silence allowed on the application socket, both ways.
static int g_app_timeout_ms = APP_TIMEOUT_S * 1000;

// Application exchanges in progress and how many may be: streams, tunnels
// and uploads can last, and must leave room for the daemon's own pages.
static int g_up_busy;
static int g_up_max = INT_MAX;

void up_limit(int max)
{
    g_up_max = max;
}

int up_no_fd(int err)
{
    return err == EMFILE || err == ENFILE;
}

// How the relayed answer is delimited.
enum RelayMode {
    MODE_NONE,                                     // no body by its status
    MODE_HEAD,                                     // answer to HEAD: no body, the application's length kept
    MODE_EXACT,                                    // whole in the window: exact Content-Length
    MODE_LENGTH,                                   // streamed under the application's length
    MODE_CHUNKED,                                  // streamed in chunks to an HTTP/1.1 client
    MODE_CLOSE,                                    // streamed to an HTTP/1.0 client, ended by close
    MODE_SWITCH,                                   // 101: the connection becomes a tunnel
};

enum SendResult { SENT_OK, SENT_CLIENT_FAILED, SENT_APP_FAILED };

// Everything one exchange holds, allocated once for it.
struct Exchange {
    BufReader up;
    UpHead head;
    BodyFrame frame;
    char peer[PEER_CAP];                           // the client's address, "" until looked up
    char out[UP_HDR_BUF + OUT_EXTRA];              // the relayed head
    char win[RELAY_WINDOW];                        // forwarded head, then body pieces
};

// Hop-by-hop headers: they describe one connection, not the message.
static const char *const hop[] = {"connection", "keep-alive", "proxy-authenticate",
                                  "proxy-authorization", "te", "trailers",
                                  "transfer-encoding", "upgrade", nullptr};

static int is_hop(const char *name)
{
    for (int i = 0; hop[i]; i++)
        if (strcasecmp(name, hop[i]) == 0)
            return 1;
    return 0;
}

// Headers that claim to say who the client is. Only this side knows, so
// the client's own are dropped and the application can trust ours.
static int is_identity(const char *name)
{
    char c = name[0] | 0x20;
    if (c == 'x')
        return strncasecmp(name, "x-forwarded-", 12) == 0 || strcasecmp(name, "x-real-ip") == 0;
    return c == 'f' && strcasecmp(name, "forwarded") == 0;
}

// The application cannot be used for this request: a page that says why,
// or, once part of an answer went out, the end of the connection.
static void gateway_fail(BufReader *r, Request *q, int status)
{
    if (r->sent) {
        q->keep_alive = 0;
        return;
    }
    if (status == 503)
        page_send(r, 503, "", APP_DOWN_TITLE, APP_DOWN_BODY);
    else if (status == 504)
        page_send(r, 504, "", TIMEOUT_TITLE, TIMEOUT_BODY);
    else
        page_send(r, 502, "", BAD_GATEWAY_TITLE, BAD_GATEWAY_BODY);
}

/* ---- reading the application's answer ---- */

static const char *up_hdr(const UpHead *head, const char *name)
{
    return hdr_find(head->hdr_name, head->hdr_value, head->nhdr, name);
}

static int proto_fail(BufReader *up)
{
    up->err = EPROTO;
    return 0;
}

// A CR or NUL inside a line would travel on into the client's head.
static int line_clean(const char *line, int n)
{
    return memchr(line, '\r', (size_t)n) == nullptr && (int)strlen(line) == n;
}

// "HTTP/x.y NNN reason": the three-digit code, or -1.
static int status_code(const char *line)
{
    const char *sp = strchr(line, ' ');
    if (!sp || strncmp(line, "HTTP/", 5) != 0)
        return -1;
    const char *c = sp + 1;
    for (int i = 0; i < 3; i++)
        if (c[i] < '0' || c[i] > '9')
            return -1;
    if (c[3] != ' ' && c[3] != '\0')
        return -1;
    int code = (c[0] - '0') * 100 + (c[1] - '0') * 10 + (c[2] - '0');
    return code < 100 ? -1 : code;
}

static int read_one_head(BufReader *up, UpHead *head, char *line)
{
    int n = br_line(up, line, UP_LINE_CAP);
    if (n <= 0)
        return 0;
    int code = line_clean(line, n) ? status_code(line) : -1;
    if (code < 0)
        return proto_fail(up);
    head->status = code;
    head->nhdr = 0;
    framing_init(&head->framing);
    size_t used = 0;
    for (;;) {
        n = br_line(up, line, UP_LINE_CAP);
        if (n < 0)
            return 0;
        if (n == 0)
            return 1;
        // A folded line would be read by the client as a header of its own.
        if (!line_clean(line, n) || line[0] == ' ' || line[0] == '\t')
            return proto_fail(up);
        char *colon = strchr(line, ':');
        if (!colon)
            continue;
        // "Transfer-Encoding : chunked" is a framing header to some
        // readers and an unknown one to others: no name but a token passes.
        *colon = '\0';
        int name_ok = hdr_name_ok(line);
        if (name_ok)
            framing_note(&head->framing, line, colon + 1 + strspn(colon + 1, " \t"));
        *colon = ':';
        if (!name_ok || head->framing.length_bad)
            return proto_fail(up);
        // A header left out would be lost without a trace (a Set-Cookie
        // past the table, say): an answer is relayed whole or not at all.
        if (head->nhdr == UP_MAX_HDR ||
            !hdr_pack(line, head->hdr_buf, sizeof head->hdr_buf, &used, &head->hdr_name[head->nhdr],
                      &head->hdr_value[head->nhdr]))
            return proto_fail(up);
        head->nhdr++;
    }
}

int up_read_head(BufReader *up, UpHead *head)
{
    char line[UP_LINE_CAP];
    for (;;) {
        if (!read_one_head(up, head, line))
            return 0;
        // Interim answers (100 Continue, 103 Early Hints) are dropped; the
        // final one follows on the same connection.
        if (head->status < 200 && head->status != 101)
            continue;
        uint64_t length;
        if (up_body_kind(head, &length) < 0)
            return proto_fail(up);
        return 1;
    }
}

int up_body_kind(const UpHead *head, uint64_t *length)
{
    return framing_answer(&head->framing, head->status, length);
}

int up_healthy(void)
{
    char line[PROBE_LINE_CAP];
    BufReader br;
    int ok = 0;
    int fd = tcp_connect(APP_HOST, APP_PORT, PROBE_CONNECT_MS);
    if (fd < 0)
        return up_no_fd(errno) ? -1 : 0;
    sock_timeouts(fd, PROBE_IO_TIMEOUT_MS, PROBE_IO_TIMEOUT_MS);
    if (write_all(fd, PROBE_REQUEST, sizeof PROBE_REQUEST - 1) == 0) {
        memset(&br, 0, sizeof br);
        br.fd = fd;
        // Only the code counts here, whatever the protocol name says.
        if (br_line(&br, line, sizeof line) > 0) {
            const char *sp = strchr(line, ' ');
            ok = sp && strncmp(sp, " 200 ", 5) == 0;
        }
    }
    close(fd);
    return ok;
}

// Event streams and answers that ask for it go out piece by piece as
// they come, never held back to fill the window.
static int is_live(const UpHead *head)
{
    const char *type = up_hdr(head, "Content-Type");
    const char *buffering = up_hdr(head, "X-Accel-Buffering");
    return (type && strncasecmp(type, "text/event-stream", 17) == 0) ||
           (buffering && strcasecmp(buffering, "no") == 0);
}

/* ---- relaying it ---- */

// The application's head under our own first lines: platform Server and
// Date, no hop-by-hop headers (but those of a switch), and the framing of
// the chosen mode. Its length in out.
static size_t relay_head(const UpHead *head, int mode, uint64_t length, char *out, size_t cap)
{
    Out o = {out, out + cap, 0};
    // The length an answer to HEAD states is the one its GET would carry.
    if (mode == MODE_HEAD && head->status != 204 && head->framing.length >= 0)
        length = (uint64_t)head->framing.length;
    int lengthed = mode == MODE_EXACT || mode == MODE_LENGTH ||
                   (mode == MODE_HEAD && head->status != 204 && head->framing.length >= 0);
    int length_sent = 0;
    resp_head_start(&o, head->status);
    for (int i = 0; i < head->nhdr; i++) {
        const char *name = head->hdr_name[i];
        int switching = mode == MODE_SWITCH &&
                        (strcasecmp(name, "connection") == 0 || strcasecmp(name, "upgrade") == 0);
        if ((is_hop(name) && !switching) || strcasecmp(name, "server") == 0 || strcasecmp(name, "date") == 0)
            continue;
        if (strcasecmp(name, "content-length") == 0) {
            if (lengthed && !length_sent) {
                out_cat(&o, "Content-Length: ");
                out_uint(&o, length, 10);
                out_cat(&o, "\r\n");
            }
            length_sent = 1;
            continue;
        }
        out_cat(&o, name);
        out_cat(&o, ": ");
        out_cat(&o, head->hdr_value[i]);
        out_cat(&o, "\r\n");
    }
    if (lengthed && !length_sent) {
        out_cat(&o, "Content-Length: ");
        out_uint(&o, length, 10);
        out_cat(&o, "\r\n");
    }
    if (mode == MODE_CHUNKED)
        out_cat(&o, "Transfer-Encoding: chunked\r\n");
    out_cat(&o, "\r\n");
    return out_ok(&o) ? (size_t)(o.p - out) : 0;
}

// One piece of body in the client's framing: a chunk, or the bytes as they are.
static int send_piece(int fd, int chunked, const void *data, size_t n, const void *head, size_t head_len)
{
    char size[24];
    Out o = {size, size + sizeof size, 0};
    if (chunked && n > 0) {
        out_uint(&o, n, 16);
        out_cat(&o, "\r\n");
    }
    char crlf[] = "\r\n";
    struct iovec iov[4] = {{const_cast<void *>(head), head_len},
                           {size, (size_t)(o.p - size)},
                           {const_cast<void *>(data), n},
                           {crlf, chunked && n > 0 ? (size_t)2 : 0}};
    return write_allv(fd, iov, 4);
}

static void relay_answer(BufReader *r, Request *q, Exchange *x)
{
    uint64_t length = 0;
    int kind = up_body_kind(&x->head, &length);
    // An answer to HEAD has no body whatever its head announces: waiting
    // for one would stall until the application's time-out.
    if (r->head_only)
        kind = BODY_NONE;
    body_start(&x->frame, kind, length, BODY_ANSWER_MAX);
    size_t used = 0;
    if (!is_live(&x->head)) {
        while (used < sizeof x->win && !body_done(&x->frame)) {
            ssize_t n = body_next(&x->up, &x->frame, x->win + used, sizeof x->win - used);
            if (n < 0) {
                up_log_body(x->frame.fail);
                gateway_fail(r, q, x->frame.fail == BODY_TIMEOUT ? 504 : 502);
                return;
            }
            used += (size_t)n;
        }
    }
    int mode = MODE_LENGTH;
    if (kind == BODY_NONE)
        mode = r->head_only ? MODE_HEAD : MODE_NONE;
    else if (body_done(&x->frame))
        mode = MODE_EXACT;
    else if (kind != BODY_LENGTH)
        mode = q->http10 ? MODE_CLOSE : MODE_CHUNKED;
    if (mode == MODE_CLOSE)
        q->keep_alive = 0;
    size_t hl = relay_head(&x->head, mode, mode == MODE_EXACT ? used : length, x->out, sizeof x->out);
    if (hl == 0) {
        up_log_failure(UP_FAIL_FAULTY, "its head is too large to relay");
        gateway_fail(r, q, 502);
        return;
    }
    r->sent = 1;
    if (send_piece(r->fd, mode == MODE_CHUNKED, x->win, used, x->out, hl) != 0) {
        q->keep_alive = 0;
        return;
    }
    if (mode == MODE_NONE || mode == MODE_HEAD || mode == MODE_EXACT)
        return;
    for (;;) {
        ssize_t n = body_next(&x->up, &x->frame, x->win, sizeof x->win);
        if (n == 0)
            break;
        if (n < 0)
            up_log_body(x->frame.fail);
        if (n < 0 || send_piece(r->fd, mode == MODE_CHUNKED, x->win, (size_t)n, nullptr, 0) != 0) {
            q->keep_alive = 0;
            return;
        }
    }
    if (mode == MODE_CHUNKED && write_all(r->fd, LAST_CHUNK, sizeof LAST_CHUNK - 1) != 0)
        q->keep_alive = 0;
}

// After a 101 the two connections are joined byte for byte.
static void relay_switch(BufReader *r, Request *q, Exchange *x)
{
    q->keep_alive = 0;
    size_t hl = relay_head(&x->head, MODE_SWITCH, 0, x->out, sizeof x->out);
    if (hl == 0) {
        up_log_failure(UP_FAIL_FAULTY, "its head is too large to relay");
        gateway_fail(r, q, 502);
        return;
    }
    r->sent = 1;
    if (write_all(r->fd, x->out, hl) != 0)
        return;
    tunnel_run(r, &x->up, r->idle_ms);
}

/* ---- forwarding the request ---- */

// 1 when the cookie piece (name=value, blanks around the name allowed)
// is the login cookie.
static int is_login_cookie(const char *piece, size_t n)
{
    const char *eq = (const char *)memchr(piece, '=', n);
    if (!eq)
        return 0;
    const char *a = piece;
    const char *b = eq;
    while (a < b && (*a == ' ' || *a == '\t'))
        a++;
    while (b > a && (b[-1] == ' ' || b[-1] == '\t'))
        b--;
    return (size_t)(b - a) == sizeof TOK_NAME - 1 && memcmp(a, TOK_NAME, sizeof TOK_NAME - 1) == 0;
}

int up_cookie(const char *value, Out *o)
{
    int found = 0;
    for (const char *p = value; !found; p++) {
        size_t n = strcspn(p, ";");
        found = is_login_cookie(p, n);
        p += n;
        if (!*p)
            break;
    }
    if (!found) {
        out_cat(o, value);
        return 1;
    }
    int first = 1;
    for (const char *p = value;; p++) {
        size_t n = strcspn(p, ";");
        if (!is_login_cookie(p, n)) {
            const char *k = p;
            size_t kn = n;
            if (first) {
                // The value starts at its first cookie, not at a blank.
                size_t lead = strspn(k, " \t");
                if (lead > kn)
                    lead = kn;
                k += lead;
                kn -= lead;
            }
            if (kn > 0 || !first) {
                if (!first)
                    out_cat(o, ";");
                out_catn(o, k, kn);
                first = 0;
            }
        }
        p += n;
        if (!*p)
            break;
    }
    return !first;
}

// Request line and headers for the application, without the framing
// headers: the body's framing is stated afresh by the caller. Who the
// client is goes in the same buffer, so the head still leaves in one write.
static void forward_head(const Request *q, const char *peer, Out *o)
{
    out_cat(o, q->method);
    out_cat(o, " ");
    out_cat(o, q->target);
    out_cat(o, " HTTP/1.1\r\n");
    int length_sent = 0;
    for (int i = 0; i < q->nhdr; i++) {
        const char *name = q->hdr_name[i];
        // Lengths that agree are stated once, where the first one stood.
        if (strcasecmp(name, "content-length") == 0) {
            if (!length_sent) {
                out_cat(o, "Content-Length: ");
                out_uint(o, (uint64_t)q->content_length, 10);
                out_cat(o, "\r\n");
            }
            length_sent = 1;
            continue;
        }
        // The expectation was met here, by this side.
        if (is_hop(name) || strcasecmp(name, "expect") == 0 || is_identity(name))
            continue;
        // The settings login is the unit's alone: its path covers the
        // application's paths under /network too, yet neither the
        // application nor any log it keeps may see it. Every net_tok
        // goes, and the header too when no other cookie is left in it.
        if (strcasecmp(name, "cookie") == 0) {
            char *mark = o->p;
            out_cat(o, name);
            out_cat(o, ": ");
            if (up_cookie(q->hdr_value[i], o))
                out_cat(o, "\r\n");
            else
                o->p = mark;
            continue;
        }
        out_cat(o, name);
        out_cat(o, ": ");
        out_cat(o, q->hdr_value[i]);
        out_cat(o, "\r\n");
    }
    out_cat(o, "X-Forwarded-For: ");
    out_cat(o, peer);
    const char *host = hdr(q, "Host");
    if (host) {
        out_cat(o, "\r\nX-Forwarded-Host: ");
        out_cat(o, host);
    }
    out_cat(o, "\r\nX-Forwarded-Proto: http\r\n");
    // Each exchange has a connection of its own, never reused: saying so
    // lets the application close first, which keeps the closed
    // connections' waiting state on its side rather than piling up on
    // the ports this side connects from.
    if (q->upgrade) {
        out_cat(o, "Connection: Upgrade\r\nUpgrade: ");
        out_cat(o, hdr(q, "Upgrade"));
        out_cat(o, "\r\n");
    } else {
        out_cat(o, "Connection: close\r\n");
    }
}

// The request as it goes out: its head in the window, then the first
// piece of its body.
struct Outgoing {
    size_t head_len;
    size_t used;                                   // body bytes after the head
    int chunked;                                   // 1 when the body goes on in chunks
};

// Builds the forwarded head and takes the start of the body, before the
// application is contacted: a chunked body that ends within the window
// goes with an exact length (and one that is malformed never reaches the
// application); a longer one is passed on in chunks, as it cannot be
// measured before it is sent. -1 when the client's body failed.
static int take_request(BufReader *r, Request *q, Exchange *x, Outgoing *out)
{
    Out o = {x->win, x->win + sizeof x->win, 0};
    // Looked up once per connection: the block lives as long as it does.
    if (!x->peer[0])
        guard_peer(r->fd, x->peer, sizeof x->peer);
    forward_head(q, x->peer, &o);
    // A head the window cannot hold whole is refused, never sent cut.
    if (!out_ok(&o)) {
        q->reject = 431;
        return -1;
    }
    char *body = o.p;
    size_t room = (size_t)(x->win + sizeof x->win - body);
    out->head_len = (size_t)(body - x->win);
    out->used = 0;
    out->chunked = 0;
    if (q->body.kind == BODY_CHUNKED) {
        while (out->used < room && !body_done(&q->body)) {
            ssize_t n = req_body_next(r, q, body + out->used, room - out->used);
            if (n < 0)
                return -1;
            out->used += (size_t)n;
        }
        out->chunked = !body_done(&q->body);
    } else if (q->body.kind == BODY_LENGTH && r->pos < r->len) {
        ssize_t n = req_body_next(r, q, body, room);
        if (n < 0)
            return -1;
        out->used = (size_t)n;
    }
    return 0;
}

// Sends what take_request prepared, then streams the rest of the body.
static int send_request(BufReader *r, Request *q, Exchange *x, const Outgoing *out, int fd)
{
    char framing[64];
    Out f = {framing, framing + sizeof framing, 0};
    if (out->chunked) {
        out_cat(&f, "Transfer-Encoding: chunked\r\n");
    } else if (q->body.kind == BODY_CHUNKED) {
        out_cat(&f, "Content-Length: ");
        out_uint(&f, out->used, 10);
        out_cat(&f, "\r\n");
    }
    out_cat(&f, "\r\n");
    struct iovec iov[2] = {{x->win, out->head_len}, {framing, (size_t)(f.p - framing)}};
    if (write_allv(fd, iov, 2) != 0 ||
        send_piece(fd, out->chunked, x->win + out->head_len, out->used, nullptr, 0) != 0)
        return SENT_APP_FAILED;
    while (!body_done(&q->body)) {
        ssize_t n = req_body_next(r, q, x->win, sizeof x->win);
        if (n < 0)
            return SENT_CLIENT_FAILED;
        if (send_piece(fd, out->chunked, x->win, (size_t)n, nullptr, 0) != 0)
            return SENT_APP_FAILED;
    }
    if (out->chunked && write_all(fd, LAST_CHUNK, sizeof LAST_CHUNK - 1) != 0)
        return SENT_APP_FAILED;
    return SENT_OK;
}

static int app_connect(void)
{
    int fd = tcp_connect(APP_HOST, APP_PORT, APP_CONNECT_MS);
    if (fd < 0)
        return -1;
    sock_timeouts(fd, g_app_timeout_ms, g_app_timeout_ms);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

static void exchange(BufReader *r, Request *q);

void proxy(BufReader *r, Request *q)
{
    if (q->content_length > (int64_t)BODY_REQUEST_MAX) {
        q->keep_alive = 0;
        resp(r, 413, TEXT_PLAIN, TOO_LARGE, sizeof TOO_LARGE - 1, nullptr, nullptr);
        return;
    }
    int busy = __atomic_add_fetch(&g_up_busy, 1, __ATOMIC_ACQ_REL);
    if (busy > __atomic_load_n(&g_up_max, __ATOMIC_RELAXED))
        resp_busy(r);
    else
        exchange(r, q);
    __atomic_sub_fetch(&g_up_busy, 1, __ATOMIC_ACQ_REL);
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
        gateway_fail(r, q, 502);
        return;
    }
    Outgoing out;
    if (take_request(r, q, x, &out) != 0) {
        // The client's body broke off or was malformed: the application
        // never hears of it; the connection layer answers what it can.
        q->keep_alive = 0;
        return;
    }
    int fd = app_connect();
    if (fd < 0) {
        // Out of descriptors is this side's own load, not a missing application.
        if (up_no_fd(errno) && !r->sent) {
            resp_busy(r);
        } else {
            up_log_connect(errno);
            gateway_fail(r, q, 503);
        }
        return;
    }
    x->up.fd = fd;
    x->up.len = x->up.pos = 0;
    x->up.err = 0;
    x->up.idle_ms = 0;
    x->up.deadline = 0;
    x->up.sent = 0;
    x->up.paced = 0;
    int sent = send_request(r, q, x, &out, fd);
    if (sent == SENT_CLIENT_FAILED) {
        // The rest of the body broke off: the application gets no
        // complete request, and the client no relayed answer.
        q->keep_alive = 0;
    } else {
        // An application that stopped reading may still have answered.
        if (sent == SENT_APP_FAILED)
            q->keep_alive = 0;
        if (!up_read_head(&x->up, &x->head)) {
            up_log_read(x->up.err);
            gateway_fail(r, q, is_timeout(x->up.err) ? 504 : 502);
        } else if (x->head.status == 101 && q->upgrade) {
            relay_switch(r, q, x);
        } else if (x->head.status == 101) {
            up_log_failure(UP_FAIL_FAULTY, "101 to a request that asked for no upgrade");
            gateway_fail(r, q, 502);
        } else {
            relay_answer(r, q, x);
        }
    }
    close(fd);
}

void relay_init(void)
{
    const char *v = getenv(APP_TIMEOUT_ENV);
    if (!v || !*v)
        return;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    if (*end || n < 1 || n > APP_TIMEOUT_MAX_S) {
        fprintf(stderr, "brindletd: %s=%s is not a number of seconds (1 to %ld); using %d\n", APP_TIMEOUT_ENV,
                v, APP_TIMEOUT_MAX_S, APP_TIMEOUT_S);
        return;
    }
    g_app_timeout_ms = (int)n * 1000;
    up_log_init((int)n);
}
