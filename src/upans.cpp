// The application's answer: its head read strictly (a line that two
// readers could take two ways is refused), then relayed to the client
// under this side's own first lines and in the client's framing. An
// answer that fits the window goes out whole under an exact length; a
// longer one streams on as the application sends it.
#include "upans.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/types.h>

#include "appfail.h"
#include "exchange.h"
#include "reader.h"
#include "request.h"
#include "response.h"
#include "text.h"
#include "uplog.h"
#include "upconn.h"
#include "upreq.h"

static const int UP_LINE_CAP = 8300;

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

// The first value of a header by case-blind name, or null.
static const char *answer_header(const UpHead *head, const char *name)
{
    return req_header_find(head->hdr_name, head->hdr_value, head->nhdr, name);
}

// Event streams and answers that ask for it go out piece by piece as
// they come, never held back to fill the window.
static int is_live(const UpHead *head)
{
    const char *type = answer_header(head, "Content-Type");
    const char *buffering = answer_header(head, "X-Accel-Buffering");
    return (type && strncasecmp(type, "text/event-stream", 17) == 0) ||
           (buffering && strcasecmp(buffering, "no") == 0);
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

// "HTTP/1.x NNN reason": the three-digit code, or -1.
static int status_code(const char *line)
{
    // Only HTTP/1.x speaks this framing; anything else cannot be relayed.
    if (strncmp(line, "HTTP/1.", 7) != 0 || line[7] < '0' || line[7] > '9' || line[8] != ' ')
        return -1;
    const char *c = line + 9;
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
    head->http10 = line[7] == '0';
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
        int name_ok = req_header_name_ok(line);
        if (name_ok)
            framing_note(&head->framing, line, colon + 1 + strspn(colon + 1, " \t"));
        *colon = ':';
        if (!name_ok || head->framing.length_bad)
            return proto_fail(up);
        // A header left out would be lost without a trace (a Set-Cookie
        // past the table, say): an answer is relayed whole or not at all.
        if (head->nhdr == UP_MAX_HDR ||
            !req_header_pack(line, head->hdr_buf, sizeof head->hdr_buf, &used, &head->hdr_name[head->nhdr],
                      &head->hdr_value[head->nhdr]))
            return proto_fail(up);
        head->nhdr++;
    }
}

int upans_read_head(BufReader *up, UpHead *head)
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
        if (upans_body_kind(head, &length) < 0)
            return proto_fail(up);
        const char *conn = answer_header(head, "Connection");
        head->close = head->http10 ? !(conn && str_has_ci(conn, "keep-alive")) : conn && str_has_ci(conn, "close");
        head->live = is_live(head);
        return 1;
    }
}

int upans_body_kind(const UpHead *head, uint64_t *length)
{
    return framing_answer(&head->framing, head->status, length);
}

/* ---- relaying it ---- */

// The application's head under our own first lines: platform Server and
// Date, no hop-by-hop headers (but those of a switch), and the framing of
// the chosen mode. Its length in out; 0 when it does not fit, logged.
static size_t relay_head(const UpHead *head, int mode, uint64_t length, int say_alive, char *out, size_t cap)
{
    FixedBuf o = {out, out + cap, 0};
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
        if ((upreq_hop_by_hop(name) && !switching) || strcasecmp(name, "server") == 0 || strcasecmp(name, "date") == 0)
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
    if (say_alive)
        out_cat(&o, KEEP_ALIVE_LINE);
    out_cat(&o, "\r\n");
    if (!out_ok(&o)) {
        uplog_failure(APP_FAULTY, "its head is too large to relay");
        return 0;
    }
    return (size_t)(o.p - out);
}

// Why the answer's body failed, as the exchange's cause.
static int body_cause(const BodyFrame *f)
{
    uplog_body(f->fail);
    return uplog_body_cause(f->fail);
}

// Methods whose requests seldom carry a body: an application may answer
// them without reading one, and would then take it for the next request.
static const char *const BODY_UNREAD[] = {"GET", "HEAD", "OPTIONS", "DELETE", nullptr};

static int body_may_be_unread(const Request *q)
{
    if (q->body.kind == BODY_NONE)
        return 0;
    for (int i = 0; BODY_UNREAD[i]; i++)
        if (strcmp(q->method, BODY_UNREAD[i]) == 0)
            return 1;
    return 0;
}

// Everything that may leave bytes behind an answer, or leave its end in
// doubt, is listed here; the connection then ends with the exchange.
int upans_reusable(const Exchange *x, const UpHead *head, int sent)
{
    const Request *q = &x->q;
    if (!upconn_reuse_on() || x->fate != EX_KEEP || q->upgrade || body_may_be_unread(q))
        return 0;
    // An application may send the body of its GET after a HEAD answer.
    if (strcmp(q->method, "HEAD") == 0)
        return 0;
    if (!head)
        return 1;
    if (sent != SENT_OK || head->close || head->live)
        return 0;
    // A body sent anyway after an answer that has none by its status.
    if (head->status < 200 || head->status == 204 || head->status == 304)
        return 0;
    // Framing this side had to choose between: the application may have
    // meant the other reading, and more bytes may follow.
    if ((head->framing.te && head->framing.length >= 0) || head->framing.length_repeated)
        return 0;
    uint64_t length;
    return upans_body_kind(head, &length) != BODY_CLOSE;
}

// The connection may carry the client's next request once this answer
// was read to its end, nothing came after it, and nothing forbids it.
static void note_reuse(const Exchange *x, UpAnswer *a)
{
    a->reuse = body_done(&a->frame) && a->up->pos == a->up->len && upans_reusable(x, a->head, a->sent);
}

int upans_relay(Exchange *x, UpAnswer *a)
{
    BufReader *r = &x->r;
    BodyFrame *frame = &a->frame;
    char *win = a->win;
    a->reuse = 0;
    uint64_t length = 0;
    int kind = upans_body_kind(a->head, &length);
    // An answer to HEAD has no body whatever its head announces: waiting
    // for one would stall until the application's time-out.
    if (x->head_only)
        kind = BODY_NONE;
    body_start(frame, kind, length, BODY_ANSWER_MAX);
    size_t used = 0;
    if (!a->head->live) {
        while (used < a->win_cap && !body_done(frame)) {
            ssize_t n = body_next(a->up, frame, win + used, a->win_cap - used);
            if (n < 0)
                return body_cause(frame);
            used += (size_t)n;
        }
    }
    int mode = MODE_LENGTH;
    if (kind == BODY_NONE)
        mode = x->head_only ? MODE_HEAD : MODE_NONE;
    else if (body_done(frame))
        mode = MODE_EXACT;
    else if (kind != BODY_LENGTH)
        mode = x->q.http10 ? MODE_CLOSE : MODE_CHUNKED;
    // Decided before the head goes out, so an HTTP/1.0 client is not told it stays.
    if (mode == MODE_CLOSE)
        ex_fate(x, EX_CLOSE);
    size_t hl = relay_head(a->head, mode, mode == MODE_EXACT ? used : length, x->say_alive, a->out, sizeof a->out);
    if (hl == 0)
        return APP_FAULTY;
    ex_sent(x, a->head->status);
    // A client gone mid-way ends its connection; the application's answer is not at fault.
    if (body_send(r->fd, mode == MODE_CHUNKED, win, used, a->out, hl) != 0) {
        ex_fate(x, EX_CLOSE);
        return APP_OK;
    }
    if (mode != MODE_NONE && mode != MODE_HEAD && mode != MODE_EXACT) {
        for (;;) {
            ssize_t n = body_next(a->up, frame, win, a->win_cap);
            if (n == 0)
                break;
            if (n < 0) {
                ex_fate(x, EX_CLOSE);
                return body_cause(frame);
            }
            if (body_send(r->fd, mode == MODE_CHUNKED, win, (size_t)n, nullptr, 0) != 0) {
                ex_fate(x, EX_CLOSE);
                return APP_OK;
            }
        }
        if (mode == MODE_CHUNKED && body_send_end(r->fd) != 0) {
            ex_fate(x, EX_CLOSE);
            return APP_OK;
        }
    }
    note_reuse(x, a);
    return APP_OK;
}

size_t upans_switch_head(const UpHead *head, char *out, size_t cap)
{
    return relay_head(head, MODE_SWITCH, 0, 0, out, cap);
}
