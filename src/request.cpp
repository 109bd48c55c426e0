// Request parsing is strict: anything that two readers could take two
// ways is refused with the status that says why.
#include "request.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "text.h"
#include "util.h"

static const char CONTINUE_LINE[] = "HTTP/1.1 100 Continue\r\n\r\n";
// Empty lines a client may send before a request line (some end a body
// with a stray CR LF); more than this is no request.
static const int LEAD_EMPTY_MAX = 4;

static int all_tchars(const char *s)
{
    return http_token(s, strlen(s));
}

// One head line: its length without the line end (a CR right before the
// LF is dropped), -1 when it holds a byte no line may hold (a CR
// elsewhere, NUL, other controls but tab), -3 when over-long, -2 when
// the stream ended or timed out first.
static int head_line(BufReader *r, char *out, int cap)
{
    int n = br_line_raw(r, out, cap);
    if (n < 0)
        return n == -1 ? -3 : -2;
    if (n > 0 && out[n - 1] == '\r')
        out[--n] = '\0';
    for (int i = 0; i < n; i++) {
        unsigned char c = (unsigned char)out[i];
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return -1;
    }
    return n;
}

static int reject(Request *q, int status)
{
    q->reject = status;
    return 0;
}

// "HTTP/" digit "." digit, letters in any case.
static int version_ok(const char *v)
{
    return strncasecmp(v, "HTTP/", 5) == 0 && v[5] >= '0' && v[5] <= '9' && v[6] == '.' &&
           v[7] >= '0' && v[7] <= '9' && v[8] == '\0';
}

// Bytes a host may hold (a name, an address, [v6], a port): no blank, no
// comma that would make it a list, no '@' that would give it a user.
static int host_ok(const char *h, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)h[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              (c && strchr("-._~!$&'()*+;=:[]%", c))))
            return 0;
    }
    return 1;
}

// An absolute-form target ("http://host/path?q") is served as its path
// and query; the target then reads as if it had come in origin form, "/"
// when it names no path. Its host, copied into host (cap bytes), stands
// for the Host header: 1 for an absolute form, 0 for the origin form, -1
// for neither.
static int target_origin(char *target, char *host, size_t cap)
{
    const char *rest = nullptr;
    if (strncasecmp(target, "http://", 7) == 0)
        rest = target + 7;
    else if (strncasecmp(target, "https://", 8) == 0)
        rest = target + 8;
    if (!rest)
        return target[0] == '/' ? 0 : -1;
    const char *p = rest + strcspn(rest, "/?#");
    size_t hn = (size_t)(p - rest);
    if (hn == 0 || hn >= cap || !host_ok(rest, hn) || *p == '#')
        return -1;
    memcpy(host, rest, hn);
    host[hn] = '\0';
    if (*p == '\0') {
        memcpy(target, "/", 2);
    } else if (*p == '?') {
        size_t n = strlen(p);
        memmove(target + 1, p, n + 1);
        target[0] = '/';
    } else {
        memmove(target, p, strlen(p) + 1);
    }
    return 1;
}

// A tab or another control byte in a target is read one way here and
// another way by the application, which may split or trim it.
static int target_clean(const char *t)
{
    for (; *t; t++)
        if ((unsigned char)*t < 0x20 || (unsigned char)*t == 0x7f)
            return 0;
    return 1;
}

// The request line into q; an absolute form's host into host (cap bytes), "" without one.
static int request_line(BufReader *r, Request *q, char *line, char *host, size_t cap)
{
    int n = 0;
    for (int empty = 0; empty <= LEAD_EMPTY_MAX && n == 0; empty++) {
        n = head_line(r, line, REQ_LINE_CAP);
        if (n == -2)
            return reject(q, is_timeout(r->err) ? 408 : 0);
    }
    if (n <= 0)
        return reject(q, n == -3 ? 414 : 400);
    char *sp1 = strchr(line, ' ');
    char *sp2 = sp1 ? strchr(sp1 + 1, ' ') : nullptr;
    if (!sp1 || !sp2)
        return reject(q, 400);
    *sp1 = '\0';
    *sp2 = '\0';
    const char *target = sp1 + 1;
    const char *version = sp2 + 1;
    if (!all_tchars(line) || !*target || !version_ok(version) || !target_clean(target))
        return reject(q, 400);
    if (strlen(target) >= sizeof q->target)
        return reject(q, 414);
    str_cut(q->method, sizeof q->method, line);
    str_cut(q->target, sizeof q->target, target);
    host[0] = '\0';
    // The asterisk names the server itself, which only OPTIONS asks about.
    int asterisk = strcmp(q->target, "*") == 0;
    if (asterisk && strcmp(q->method, "OPTIONS") != 0)
        return reject(q, 400);
    if (strcmp(q->method, "CONNECT") != 0 && !asterisk && target_origin(q->target, host, cap) < 0)
        return reject(q, 400);
    q->http10 = strcmp(version, "HTTP/1.0") == 0;
    str_cut(q->path, sizeof q->path, q->target);
    q->query[0] = '\0';
    char *qm = strchr(q->path, '?');
    if (qm) {
        *qm = '\0';
        str_cut(q->query, sizeof q->query, qm + 1);
    }
    return 1;
}

// Content-Length, Transfer-Encoding and Expect decide how the body is
// read; any doubt about them refuses the request.
static int request_framing(Request *q)
{
    Framing f;
    framing_init(&f);
    for (int i = 0; i < q->nhdr; i++) {
        const char *name = q->hdr_name[i];
        framing_note(&f, name, q->hdr_value[i]);
        if (f.length_bad)
            return reject(q, 400);
        if (strcasecmp(name, "Expect") == 0) {
            if (strcasecmp(q->hdr_value[i], "100-continue") != 0)
                return reject(q, 417);
            q->expect_continue = !q->http10;
        }
    }
    // HTTP/1.0 knows no transfer codings: such a body's end is anyone's guess.
    if (q->http10 && f.te)
        return reject(q, 400);
    int refuse = framing_request(&f, &q->body, BODY_REQUEST_MAX);
    if (refuse)
        return reject(q, refuse);
    q->content_length = f.length;
    return 1;
}

// 1 when the comma list names token, case ignored.
static int has_token(const char *list, const char *token)
{
    size_t n = strlen(token);
    for (const char *p = list; *p;) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        const char *end = p + strcspn(p, ",");
        const char *t = end;
        while (t > p && (t[-1] == ' ' || t[-1] == '\t'))
            t--;
        if ((size_t)(t - p) == n && strncasecmp(p, token, n) == 0)
            return 1;
        p = end;
    }
    return 0;
}

// One Host naming one host; an absolute form's host replaces it, for
// every rule that reads the host and for the application alike.
static int request_host(Request *q, const char *abs_host, size_t *used)
{
    int at = -1;
    for (int i = 0; i < q->nhdr; i++) {
        if (strcasecmp(q->hdr_name[i], "Host") != 0)
            continue;
        if (at >= 0 || !host_ok(q->hdr_value[i], strlen(q->hdr_value[i])))
            return reject(q, 400);
        at = i;
    }
    if (!abs_host[0])
        return 1;
    char line[REQ_HOST_CAP + 8];
    snprintf(line, sizeof line, "Host:%s", abs_host);
    char *name;
    char *value;
    if (!req_header_pack(line, q->hdr_buf, sizeof q->hdr_buf, used, &name, &value))
        return reject(q, 431);
    if (at >= 0) {
        q->hdr_value[at] = value;
        return 1;
    }
    if (q->nhdr == REQ_MAX_HDR)
        return reject(q, 431);
    q->hdr_name[q->nhdr] = name;
    q->hdr_value[q->nhdr] = value;
    q->nhdr++;
    return 1;
}

int req_parse(BufReader *r, Request *q)
{
    char line[REQ_LINE_CAP];
    char abs_host[REQ_HOST_CAP];
    q->reject = 0;
    q->nhdr = 0;
    q->content_length = -1;
    q->body_read = 0;
    q->wants_keep = 0;
    q->upgrade = 0;
    q->expect_continue = 0;
    q->http10 = 0;
    q->method[0] = q->target[0] = q->path[0] = q->query[0] = '\0';
    body_start(&q->body, BODY_NONE, 0, 0);
    if (!request_line(r, q, line, abs_host, sizeof abs_host))
        return 0;
    size_t used = 0;
    for (;;) {
        int n = head_line(r, line, REQ_LINE_CAP);
        if (n == -2)
            return reject(q, is_timeout(r->err) ? 408 : 0);
        if (n < 0)
            return reject(q, n == -3 ? 431 : 400);
        if (n == 0)
            break;
        // A folded line or a blank before the colon would let a header
        // slip past every check that matches names exactly.
        if (!field_line_ok(line, (size_t)n))
            return reject(q, 400);
        if (q->nhdr == REQ_MAX_HDR ||
            !req_header_pack(line, q->hdr_buf, sizeof q->hdr_buf, &used, &q->hdr_name[q->nhdr], &q->hdr_value[q->nhdr]))
            return reject(q, 431);
        q->nhdr++;
    }
    if (!request_host(q, abs_host, &used) || !request_framing(q))
        return 0;
    const char *conn = req_header(q, "Connection");
    if (q->http10)
        q->wants_keep = conn && str_has_ci(conn, "keep-alive");
    else
        q->wants_keep = !(conn && str_has_ci(conn, "close"));
    const char *up = req_header(q, "Upgrade");
    q->upgrade = strcmp(q->method, "GET") == 0 && conn && up && has_token(conn, "upgrade") &&
                 has_token(up, "websocket");
    return 1;
}

int req_header_name_ok(const char *name)
{
    return all_tchars(name);
}

const char *req_header_find(char *const *names, char *const *values, int n, const char *name)
{
    for (int i = 0; i < n; i++)
        if (strcasecmp(names[i], name) == 0)
            return values[i];
    return nullptr;
}

const char *req_header(const Request *q, const char *name)
{
    return req_header_find(q->hdr_name, q->hdr_value, q->nhdr, name);
}

// A line without ':' is no header; a header that no longer fits is
// dropped whole, and a later, shorter one may still fit.
int req_header_pack(char *line, char *buf, size_t cap, size_t *used, char **name, char **value)
{
    char *colon = strchr(line, ':');
    if (!colon)
        return 0;
    *colon = '\0';
    const char *v = colon + 1;
    while (*v == ' ' || *v == '\t')
        v++;
    size_t nl = strlen(line) + 1;
    size_t vl = strlen(v) + 1;
    if (*used + nl + vl > cap)
        return 0;
    memcpy(buf + *used, line, nl);
    *name = buf + *used;
    *used += nl;
    memcpy(buf + *used, v, vl);
    *value = buf + *used;
    *used += vl;
    return 1;
}

void req_host(const Request *q, char *out, size_t cap)
{
    const char *h = req_header(q, "Host");
    str_cut(out, cap, h ? h : "");
    out[strcspn(out, ":")] = '\0';
    lc(out);
    size_t n = strlen(out);
    if (n == 0)
        return;
    if (out[n - 1] == '.')
        out[--n] = '\0';
    if (n > 6 && strcmp(out + n - 6, ".local") == 0)
        out[n - 6] = '\0';
}

/* ---- request bodies ---- */

ssize_t req_body_next(BufReader *r, Request *q, void *dst, size_t cap)
{
    q->body_read = 1;
    if (q->expect_continue) {
        // The client holds its body back until it hears this.
        q->expect_continue = 0;
        if (!body_done(&q->body) && write_all(r->fd, CONTINUE_LINE, sizeof CONTINUE_LINE - 1) != 0) {
            q->body.fail = BODY_CUT;
            return -1;
        }
    }
    ssize_t n = body_next(r, &q->body, dst, cap);
    if (n < 0) {
        if (q->body.fail == BODY_MALFORMED)
            q->reject = 400;
        else if (q->body.fail == BODY_TOO_LARGE)
            q->reject = 413;
    }
    return n;
}

int req_read_body(BufReader *r, Request *q, char *dst, size_t cap)
{
    q->body_read = 1;
    if (dst && cap)
        dst[0] = '\0';
    // A form longer than the reader keeps is refused before it is read.
    if (dst && q->content_length >= (int64_t)cap) {
        q->reject = 413;
        return -1;
    }
    if (dst && q->body.kind == BODY_CHUNKED)
        q->body.limit = cap - 1;
    size_t k = 0;
    char sink[4096];
    for (;;) {
        char *to = dst ? dst + k : sink;
        size_t room = dst ? cap - 1 - k : sizeof sink;
        if (dst && room == 0) {
            // Only a chunked body can reach this: its next byte is one too many.
            char extra;
            ssize_t more = req_body_next(r, q, &extra, 1);
            if (more == 0)
                break;
            if (more > 0)
                q->reject = 413;
            return -1;
        }
        ssize_t n = req_body_next(r, q, to, room);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        if (dst)
            k += (size_t)n;
    }
    if (dst)
        dst[k] = '\0';
    return (int)k;
}

int req_read_form(BufReader *r, Request *q, char *buf, size_t cap, KeyValue *kv, int max)
{
    if (req_read_body(r, q, buf, cap) < 0)
        return -1;
    return parse_kv(buf, kv, max);
}

int req_wants_json(const Request *q)
{
    const char *accept = req_header(q, "Accept");
    return accept && str_has_ci(accept, "application/json");
}
