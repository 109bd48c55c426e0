// Forwarding a request: the head is rebuilt rather than copied, so that
// nothing the client says about the connection or about itself reaches
// the application unchecked, and the body is re-framed: an exact length
// when it is known, chunks when it is not.
#include "upreq.h"

#include <cstdint>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "body.h"
#include "reader.h"
#include "request.h"
#include "text.h"
#include "util.h"

static const char TOK_NAME[] = "net_tok";         // the settings login cookie

// Hop-by-hop headers: they describe one connection, not the message.
static const char *const hop[] = {"connection", "keep-alive", "proxy-authenticate",
                                  "proxy-authorization", "te", "trailers",
                                  "transfer-encoding", "upgrade", nullptr};

int upreq_hop_by_hop(const char *name)
{
    for (int i = 0; hop[i]; i++)
        if (strcasecmp(name, hop[i]) == 0)
            return 1;
    return 0;
}

// Headers that claim to say who the client is, in every spelling an
// application or its framework may read as the client's address. Only
// this side knows, so the client's own are dropped and the application
// can trust ours. Many applications read "X_Real_IP" as "X-Real-IP" (CGI
// and WSGI fold both into one name), so '_' counts as '-' here.
static int is_identity(const char *name)
{
    static const char *const identity[] = {"x-forwarded-", "x-forwarded", "x-real-ip", "forwarded", "forwarded-for",
                                           "client-ip", "true-client-ip", "x-client-ip", "x-cluster-client-ip",
                                           nullptr};
    for (int i = 0; identity[i]; i++) {
        const char *w = identity[i];
        size_t k = 0;
        for (; w[k] && name[k]; k++) {
            char c = name[k] == '_' ? '-' : name[k];
            if (c >= 'A' && c <= 'Z')
                c = (char)(c + 32);
            if (c != w[k])
                break;
        }
        // "x-forwarded-" is a prefix; the others are whole names.
        if (!w[k] && (w[k - 1] == '-' || !name[k]))
            return 1;
    }
    return 0;
}

// Methods that may be sent twice: a request on a kept connection that
// the application closed meanwhile is sent again on a fresh one.
static const char *const idempotent[] = {"GET", "HEAD", "OPTIONS", "PUT", "DELETE", nullptr};

int upreq_may_reuse(const Request *q)
{
    if (q->upgrade || q->body.kind == BODY_CHUNKED ||
        (q->body.kind == BODY_LENGTH && q->content_length > UP_REUSE_BODY_MAX))
        return 0;
    for (int i = 0; idempotent[i]; i++)
        if (strcmp(q->method, idempotent[i]) == 0)
            return 1;
    return 0;
}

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

int upreq_cookie(const char *value, FixedBuf *o)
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
static void forward_head(const Request *q, const char *peer, int say_close, FixedBuf *o)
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
        if (upreq_hop_by_hop(name) || strcasecmp(name, "expect") == 0 || is_identity(name))
            continue;
        // The settings login is the unit's alone: its path covers the
        // application's paths under /network too, yet neither the
        // application nor any log it keeps may see it. Every net_tok
        // goes, and the header too when no other cookie is left in it.
        if (strcasecmp(name, "cookie") == 0) {
            char *mark = o->p;
            out_cat(o, name);
            out_cat(o, ": ");
            if (upreq_cookie(q->hdr_value[i], o))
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
    const char *host = req_header(q, "Host");
    if (host) {
        out_cat(o, "\r\nX-Forwarded-Host: ");
        out_cat(o, host);
    }
    out_cat(o, "\r\nX-Forwarded-Proto: http\r\n");
    // A connection that will not be kept says so: the application then
    // closes first, which keeps the closed connections' waiting state on
    // its side rather than piling up on the ports this side connects from.
    if (q->upgrade) {
        out_cat(o, "Connection: Upgrade\r\nUpgrade: ");
        out_cat(o, req_header(q, "Upgrade"));
        out_cat(o, "\r\n");
    } else if (say_close) {
        out_cat(o, "Connection: close\r\n");
    }
}

// Builds the forwarded head and takes the start of the body, before the
// application is contacted: a chunked body that ends within the window
// goes with an exact length (and one that is malformed never reaches the
// application); a longer one is passed on in chunks, as it cannot be
// measured before it is sent. -1 when the client's body failed.
int upreq_take(BufReader *r, Request *q, const char *peer, int whole, int say_close, char *win, size_t cap,
                    Outgoing *out)
{
    FixedBuf o = {win, win + cap, 0};
    forward_head(q, peer, say_close, &o);
    // A head the window cannot hold whole is refused, never sent cut.
    if (!out_ok(&o)) {
        q->reject = 431;
        return -1;
    }
    char *body = o.p;
    size_t room = (size_t)(win + cap - body);
    out->head_len = (size_t)(body - win);
    out->used = 0;
    out->chunked = 0;
    out->whole = 0;
    if (q->body.kind == BODY_CHUNKED) {
        while (out->used < room && !body_done(&q->body)) {
            ssize_t n = req_body_next(r, q, body + out->used, room - out->used);
            if (n < 0)
                return -1;
            out->used += (size_t)n;
        }
        out->chunked = !body_done(&q->body);
    } else if (q->body.kind == BODY_LENGTH && (whole || r->pos < r->len)) {
        // A small body that may go on a kept connection is taken whole, so
        // that it can be sent once more if that connection turns out closed.
        do {
            ssize_t n = req_body_next(r, q, body + out->used, room - out->used);
            if (n < 0)
                return -1;
            out->used += (size_t)n;
        } while (whole && !body_done(&q->body) && out->used < room);
    }
    out->whole = body_done(&q->body);
    return 0;
}

// 1 once the application has begun to answer: an answer that comes
// before the request went whole may leave the rest of its body unread.
static int answer_begun(int fd)
{
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

int upreq_send(BufReader *r, Request *q, char *win, size_t cap, const Outgoing *out, int fd)
{
    char framing[64];
    FixedBuf f = {framing, framing + sizeof framing, 0};
    if (out->chunked) {
        out_cat(&f, "Transfer-Encoding: chunked\r\n");
    } else if (q->body.kind == BODY_CHUNKED) {
        out_cat(&f, "Content-Length: ");
        out_uint(&f, out->used, 10);
        out_cat(&f, "\r\n");
    }
    out_cat(&f, "\r\n");
    // The head and the body's first piece leave in one write: the
    // application cannot have begun to answer before it.
    int first_chunk = out->chunked && out->used > 0;
    if (first_chunk) {
        out_uint(&f, out->used, 16);
        out_cat(&f, "\r\n");
    }
    char crlf[] = "\r\n";
    struct iovec iov[4] = {{win, out->head_len},
                           {framing, (size_t)(f.p - framing)},
                           {win + out->head_len, out->used},
                           {crlf, first_chunk ? (size_t)2 : 0}};
    if (!out_ok(&f) || write_allv(fd, iov, 4) != 0)
        return SENT_APP_FAILED;
    int early = 0;
    while (!body_done(&q->body)) {
        ssize_t n = req_body_next(r, q, win, cap);
        if (n < 0)
            return SENT_CLIENT_FAILED;
        early = early || answer_begun(fd);
        if (body_send(fd, out->chunked, win, (size_t)n, nullptr, 0) != 0)
            return SENT_APP_FAILED;
    }
    if (out->chunked) {
        early = early || answer_begun(fd);
        if (body_send_end(fd) != 0)
            return SENT_APP_FAILED;
    }
    return early ? SENT_EARLY : SENT_OK;
}
