#include "http.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "guard.h"

static const int LISTEN_BACKLOG = 64;
static const int RECV_TIMEOUT_S = 300;
static const int HEAD_TIMEOUT_MS = 30000;
static const int SEND_TIMEOUT_S = 30;
// A connection quiet for this long gives back its buffers and the stack
// its last request used; a busy one keeps them from request to request.
static const int SHED_AFTER_MS = 1000;
static const int64_t SKIP_BODY_MAX = 1048576;
static const useconds_t ACCEPT_RETRY_US = 10000;
static const int DEFAULT_MAX_CONNS = 1024;
static const int BUSY_LOG_EVERY_S = 60;
static const char SERVER_NAME[] = "TarquellPlatform/1.0";
static const char CONTINUE_LINE[] = "HTTP/1.1 100 Continue\r\n\r\n";
static const char BUSY_ANSWER[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 24\r\nConnection: close\r\n\r\nserver busy, try again.\n";
// Headers on every answer the daemon makes itself: its pages are never
// to be framed by another site or read as another type.
static const char OWN_HEADERS[] =
    "Cache-Control: no-store\r\nX-Frame-Options: DENY\r\n"
    "Content-Security-Policy: frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\n";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
static const size_t CONN_STACK = 4u << 20;         // sanitizers widen every frame
#else
static const size_t CONN_STACK = 256u << 10;       // deepest path (status page, router site) needs ~80 KiB
#endif

enum {
    TOK_SLOTS = 128, TOK_LEN = 33, COOKIE_WORK = 2048, UNSUPPORTED_CAP = 64,
    HEAD_CAP = 12288,                              // a Location of 8300 bytes and the fixed lines
    SHED_MARGIN = 4096,                            // stack kept below the frame that sheds
};

Handler g_handler;
int g_recv_timeout_s = RECV_TIMEOUT_S;
int g_head_timeout_ms = HEAD_TIMEOUT_MS;

/* ---- buffered reader ---- */

static int is_timeout(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT;
}

static int tick_ms(void)
{
    int idle = g_recv_timeout_s * 1000;
    return idle < SHED_AFTER_MS ? idle : SHED_AFTER_MS;
}

// One receive into dst. A client socket times out every tick so that a
// quiet connection can shed memory; here those ticks are waited through
// until the idle limit or the head deadline has passed.
static ssize_t br_recv(BufReader *r, void *dst, size_t n)
{
    int64_t since = 0;
    for (;;) {
        ssize_t got = recv(r->fd, dst, n, 0);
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
        if (is_timeout(e) && r->idle_ms > 0) {
            int64_t now = mono_ms();
            if (!since)
                since = now - tick_ms();
            if (now - since < r->idle_ms && (!r->deadline || now < r->deadline))
                continue;
            e = ETIMEDOUT;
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

/* ---- request parsing ---- */

// Token characters of methods and header names.
static int is_tchar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return 1;
    return c && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

static int all_tchars(const char *s)
{
    if (!*s)
        return 0;
    for (; *s; s++)
        if (!is_tchar((unsigned char)*s))
            return 0;
    return 1;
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

// An absolute-form target ("http://host/path?q") is served as its path
// and query; the target then reads as if it had come in origin form.
static int target_origin(char *target)
{
    const char *rest = nullptr;
    if (strncasecmp(target, "http://", 7) == 0)
        rest = target + 7;
    else if (strncasecmp(target, "https://", 8) == 0)
        rest = target + 8;
    if (!rest)
        return target[0] == '/' ? 0 : -1;
    const char *p = rest + strcspn(rest, "/?#");
    if (p == rest || *p == '#')
        return p == rest ? -1 : (memcpy(target, "/", 2), 0);
    if (*p == '?') {
        size_t n = strlen(p);
        memmove(target + 1, p, n + 1);
        target[0] = '/';
    } else {
        memmove(target, p, strlen(p) + 1);
    }
    return 0;
}

static int request_line(BufReader *r, Request *q, char *line)
{
    int n = head_line(r, line, REQ_LINE_CAP);
    if (n == -2)
        return reject(q, is_timeout(r->err) ? 408 : 0);
    if (n < 0 || n == 0)
        return reject(q, n == -3 ? 414 : 400);
    char *sp1 = strchr(line, ' ');
    char *sp2 = sp1 ? strchr(sp1 + 1, ' ') : nullptr;
    if (!sp1 || !sp2)
        return reject(q, 400);
    *sp1 = '\0';
    *sp2 = '\0';
    const char *target = sp1 + 1;
    const char *version = sp2 + 1;
    if (!all_tchars(line) || !*target || !version_ok(version))
        return reject(q, 400);
    if (strlen(target) >= sizeof q->target)
        return reject(q, 414);
    str_cut(q->method, sizeof q->method, line);
    str_cut(q->target, sizeof q->target, target);
    if (strcmp(q->method, "CONNECT") != 0 && strcmp(q->target, "*") != 0 && target_origin(q->target) != 0)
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

// Transfer codings of all Transfer-Encoding headers together: 1 when
// they are exactly "chunked", 0 for anything else.
static int only_chunked(const Request *q)
{
    int seen = 0;
    for (int i = 0; i < q->nhdr; i++) {
        if (strcasecmp(q->hdr_name[i], "Transfer-Encoding") != 0)
            continue;
        char list[256];
        str_cut(list, sizeof list, q->hdr_value[i]);
        char *save = nullptr;
        for (char *c = strtok_r(list, ",", &save); c; c = strtok_r(nullptr, ",", &save)) {
            while (*c == ' ' || *c == '\t')
                c++;
            size_t n = strlen(c);
            while (n > 0 && (c[n - 1] == ' ' || c[n - 1] == '\t'))
                c[--n] = '\0';
            if (strcasecmp(c, "chunked") != 0 || seen)
                return 0;
            seen = 1;
        }
    }
    return seen;
}

// Content-Length, Transfer-Encoding and Expect decide how the body is
// read; any doubt about them refuses the request.
static int request_framing(Request *q)
{
    int64_t length = -1;
    int has_te = 0;
    for (int i = 0; i < q->nhdr; i++) {
        const char *name = q->hdr_name[i];
        if (strcasecmp(name, "Content-Length") == 0) {
            int64_t v;
            if (body_length(q->hdr_value[i], &v) != 0 || (length >= 0 && v != length))
                return reject(q, 400);
            length = v;
        } else if (strcasecmp(name, "Transfer-Encoding") == 0) {
            has_te = 1;
        } else if (strcasecmp(name, "Expect") == 0) {
            if (strcasecmp(q->hdr_value[i], "100-continue") != 0)
                return reject(q, 417);
            q->expect_continue = !q->http10;
        }
    }
    if (has_te && length >= 0)
        return reject(q, 400);
    if (has_te && !only_chunked(q))
        return reject(q, 501);
    q->content_length = length;
    if (has_te)
        body_start(&q->body, BODY_CHUNKED, 0, (uint64_t)REQ_BODY_MAX);
    else if (length > 0)
        body_start(&q->body, BODY_LENGTH, (uint64_t)length, (uint64_t)length);
    else
        body_start(&q->body, BODY_NONE, 0, 0);
    return 1;
}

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

int parse_request(BufReader *r, Request *q)
{
    char line[REQ_LINE_CAP];
    q->reject = 0;
    q->nhdr = 0;
    q->content_length = -1;
    q->body_read = 0;
    q->keep_alive = 0;
    q->upgrade = 0;
    q->expect_continue = 0;
    q->http10 = 0;
    q->method[0] = q->target[0] = q->path[0] = q->query[0] = '\0';
    body_start(&q->body, BODY_NONE, 0, 0);
    if (!request_line(r, q, line))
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
        char *colon = strchr(line, ':');
        if (line[0] == ' ' || line[0] == '\t' || !colon)
            return reject(q, 400);
        *colon = '\0';
        int name_ok = all_tchars(line);
        *colon = ':';
        if (!name_ok)
            return reject(q, 400);
        if (q->nhdr == REQ_MAX_HDR ||
            !hdr_pack(line, q->hdr_buf, sizeof q->hdr_buf, &used, &q->hdr_name[q->nhdr], &q->hdr_value[q->nhdr]))
            return reject(q, 431);
        q->nhdr++;
    }
    if (!request_framing(q))
        return 0;
    const char *conn = hdr(q, "Connection");
    if (q->http10)
        q->keep_alive = conn && str_has_ci(conn, "keep-alive");
    else
        q->keep_alive = !(conn && str_has_ci(conn, "close"));
    const char *up = hdr(q, "Upgrade");
    q->upgrade = strcmp(q->method, "GET") == 0 && conn && up && has_token(conn, "upgrade") &&
                 has_token(up, "websocket");
    return 1;
}

const char *hdr_find(char *const *names, char *const *values, int n, const char *name)
{
    for (int i = 0; i < n; i++)
        if (strcasecmp(names[i], name) == 0)
            return values[i];
    return nullptr;
}

const char *hdr(const Request *q, const char *name)
{
    return hdr_find(q->hdr_name, q->hdr_value, q->nhdr, name);
}

// A line without ':' is no header; a header that no longer fits is
// dropped whole, and a later, shorter one may still fit.
int hdr_pack(char *line, char *buf, size_t cap, size_t *used, char **name, char **value)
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
    const char *h = hdr(q, "Host");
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
            q->keep_alive = 0;
            return -1;
        }
    }
    ssize_t n = body_next(r, &q->body, dst, cap);
    if (n < 0) {
        q->keep_alive = 0;
        if (q->body.fail == BODY_MALFORMED)
            q->reject = 400;
        else if (q->body.fail == BODY_TOO_LARGE)
            q->reject = 413;
    }
    return n;
}

int read_body(BufReader *r, Request *q, char *dst, size_t cap)
{
    q->body_read = 1;
    if (dst && cap)
        dst[0] = '\0';
    // A form longer than the reader keeps is refused before it is read.
    if (dst && q->content_length >= (int64_t)cap) {
        q->keep_alive = 0;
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
            if (more > 0) {
                q->keep_alive = 0;
                q->reject = 413;
            }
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

int read_form(BufReader *r, Request *q, char *buf, size_t cap, KeyValue *kv, int max)
{
    if (read_body(r, q, buf, cap) < 0) {
        // The rest of a broken body would be parsed as the next request.
        q->keep_alive = 0;
        return -1;
    }
    return parse_kv(buf, kv, max);
}

/* ---- connections ---- */

// What one connection holds while a request is in hand. It is given
// back whenever the connection has been quiet for a while.
struct Conn {
    BufReader r;
    Request q;
};

struct StackSpan {
    uintptr_t lo;
    uintptr_t hi;
};

static Conn *conn_new(int fd)
{
    // Not zero-filled: every field is set before it is read.
    Conn *c = (Conn *)malloc(sizeof *c);
    if (!c)
        return nullptr;
    c->r.fd = fd;
    c->r.len = 0;
    c->r.pos = 0;
    c->r.err = 0;
    c->r.idle_ms = g_recv_timeout_s * 1000;
    c->r.deadline = 0;
    c->r.sent = 0;
    c->q.scratch = nullptr;
    return c;
}

static void conn_free(Conn *c)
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

static int wait_readable(int fd, int64_t ms)
{
    int64_t end = mono_ms() + ms;
    for (;;) {
        int64_t left = end - mono_ms();
        if (left <= 0)
            return 0;
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (n > 0)
            return 1;
        if (n < 0 && errno != EINTR)
            return 0;
    }
}

// 1 once bytes of the next request are buffered in *cp (allocated on
// demand), 0 when the connection is to end: closed, failed or idle.
static int conn_await(int fd, Conn **cp, const StackSpan *stack)
{
    Conn *c = *cp;
    int64_t idle = (int64_t)g_recv_timeout_s * 1000;
    if (c && c->r.pos < c->r.len)
        return 1;
    if (c) {
        ssize_t n = recv(fd, c->r.buf, sizeof c->r.buf, 0);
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
    if (!wait_readable(fd, idle))
        return 0;
    c = conn_new(fd);
    if (!c)
        return 0;
    *cp = c;
    ssize_t n = recv(fd, c->r.buf, sizeof c->r.buf, 0);
    if (n <= 0)
        return 0;
    c->r.len = (int)n;
    c->r.pos = 0;
    return 1;
}

// After the handler: 1 when the connection can carry the next request.
// A small unread body is skipped; a large one, or one the client holds
// back until "100 Continue", ends the connection instead.
static int conn_after(BufReader *r, Request *q)
{
    if (!q->keep_alive)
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

void *conn_thread(void *arg)
{
    int fd = (int)(intptr_t)arg;
    int tick = tick_ms();
    struct timeval rcv = {tick / 1000, (tick % 1000) * 1000};
    struct timeval snd = {SEND_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    // A client that stops reading is dropped after this much time
    // without progress, and whatever it held is freed. The kernel's own
    // limit covers the case where it keeps growing its send buffer (which
    // counts as progress) while the client's window stays shut.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
    unsigned int unacked_ms = SEND_TIMEOUT_S * 1000;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked_ms, sizeof unacked_ms);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    StackSpan stack;
    stack_span(&stack);
    Conn *c = nullptr;
    while (conn_await(fd, &c, &stack)) {
        BufReader *r = &c->r;
        Request *q = &c->q;
        r->sent = 0;
        r->deadline = mono_ms() + g_head_timeout_ms;
        int ok = parse_request(r, q);
        r->deadline = 0;
        if (!ok) {
            if (q->reject)
                resp_reject(r, q->reject);
            break;
        }
        g_handler(r, q);
        if (q->reject && !r->sent) {
            resp_reject(r, q->reject);
            break;
        }
        if (!conn_after(r, q))
            break;
    }
    conn_free(c);
    close(fd);
    return nullptr;
}

/* ---- listener ---- */

static pthread_mutex_t conn_mx = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t conn_cv = PTHREAD_COND_INITIALIZER;
static int g_conns;

static void *conn_counted(void *arg)
{
    conn_thread(arg);
    pthread_mutex_lock(&conn_mx);
    int left = --g_conns;
    pthread_cond_signal(&conn_cv);
    pthread_mutex_unlock(&conn_mx);
    // Once the load is gone, memory freed by its connections goes back.
    if (left == 0)
        malloc_trim(0);
    return nullptr;
}

static int max_connections(void)
{
    const char *v = getenv("BRINDLET_MAX_CONNECTIONS");
    if (!v || !*v)
        return DEFAULT_MAX_CONNS;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    if (*end || n < 1 || n > 1000000) {
        fprintf(stderr, "brindletd: BRINDLET_MAX_CONNECTIONS=%s is not a count; using %d\n", v,
                DEFAULT_MAX_CONNS);
        return DEFAULT_MAX_CONNS;
    }
    return (int)n;
}

// A connection no thread could be started for gets a short answer; the
// log says so once a minute at most, with the count, not once a client.
static void refuse_busy(int c, int err)
{
    static int64_t last_log;
    static long refused;
    refused++;
    send(c, BUSY_ANSWER, sizeof BUSY_ANSWER - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    close(c);
    int64_t now = mono_ms();
    if (!last_log || now - last_log >= BUSY_LOG_EVERY_S * 1000) {
        fprintf(stderr, "brindletd: cannot start a connection thread (%s); %ld refused\n", strerror(err),
                refused);
        last_log = now;
        refused = 0;
    }
}

void http_serve(int port, Handler handler)
{
    g_handler = handler;
    int cap = max_connections();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        perror("socket");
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
        perror("bind");
        exit(1);
    }
    if (listen(s, LISTEN_BACKLOG) != 0) {
        perror("listen");
        exit(1);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, CONN_STACK);
    g_serving = 1;
    for (;;) {
        // At the cap, new clients wait in the listen backlog until a
        // connection ends; those already held keep being served.
        pthread_mutex_lock(&conn_mx);
        while (g_conns >= cap)
            pthread_cond_wait(&conn_cv, &conn_mx);
        pthread_mutex_unlock(&conn_mx);
        int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno != EINTR)
                usleep(ACCEPT_RETRY_US);
            continue;
        }
        pthread_mutex_lock(&conn_mx);
        g_conns++;
        pthread_mutex_unlock(&conn_mx);
        pthread_t t;
        int err = pthread_create(&t, &attr, conn_counted, (void *)(intptr_t)c);
        if (err != 0) {
            pthread_mutex_lock(&conn_mx);
            g_conns--;
            pthread_mutex_unlock(&conn_mx);
            refuse_busy(c, err);
        }
    }
}

/* ---- responses ---- */

const char *reason_phrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

char *http_date_cached(char out[32])
{
    // Formatted once a second per thread, not once an answer.
    static thread_local time_t last = -1;
    static thread_local char text[32];
    time_t now = time(nullptr);
    if (now != last) {
        http_date(text, sizeof text);
        last = now;
    }
    memcpy(out, text, sizeof text);
    return out;
}

void resp(BufReader *r, int status, const char *content_type, const void *body, size_t body_len,
          const char *set_cookie, const char *location)
{
    resp_extra(r, status, content_type, body, body_len, set_cookie, location, nullptr);
}

void resp_extra(BufReader *r, int status, const char *content_type, const void *body, size_t body_len,
                const char *set_cookie, const char *location, const char *extra)
{
    char head[HEAD_CAP];
    char date[32];
    Out o = {head, head + sizeof head - 2, 0};
    out_cat(&o, "HTTP/1.1 ");
    out_uint(&o, (uint64_t)(status < 0 ? 0 : status), 10);
    out_cat(&o, " ");
    out_cat(&o, reason_phrase(status));
    out_cat(&o, "\r\nServer: ");
    out_cat(&o, SERVER_NAME);
    out_cat(&o, "\r\nDate: ");
    out_cat(&o, http_date_cached(date));
    out_cat(&o, "\r\nContent-Type: ");
    out_cat(&o, content_type);
    out_cat(&o, "\r\nContent-Length: ");
    out_uint(&o, body_len, 10);
    out_cat(&o, "\r\n");
    out_cat(&o, OWN_HEADERS);
    if (set_cookie) {
        out_cat(&o, "Set-Cookie: ");
        out_cat(&o, set_cookie);
        out_cat(&o, "\r\n");
    }
    if (location) {
        out_cat(&o, "Location: ");
        out_cat(&o, location);
        out_cat(&o, "\r\n");
    }
    if (extra)
        out_cat(&o, extra);
    // Two bytes were kept back for the end of the head.
    memcpy(o.p, "\r\n", 2);
    char *p = o.p + 2;
    // Head and body in one write: one segment on the wire for a small answer.
    struct iovec iov[2] = {{head, (size_t)(p - head)}, {const_cast<void *>(body), body_len}};
    r->sent = 1;
    write_allv(r->fd, iov, body_len ? 2 : 1);
}

void resp_reject(BufReader *r, int status)
{
    char text[64];
    int n = snprintf(text, sizeof text, "%s\n", reason_phrase(status));
    if (n < 0 || (size_t)n >= sizeof text)
        n = 0;
    resp(r, status, TEXT_PLAIN, text, (size_t)n, nullptr, nullptr);
}

void resp_unsupported(BufReader *r, Request *q)
{
    char msg[UNSUPPORTED_CAP];
    int n = snprintf(msg, sizeof msg, "Unsupported method ('%s')", q->method);
    if (n < 0)
        n = 0;
    if ((size_t)n >= sizeof msg)
        n = (int)sizeof msg - 1;
    q->keep_alive = 0;
    resp(r, 501, TEXT_PLAIN, msg, (size_t)n, nullptr, nullptr);
}

void resp_page(BufReader *r, int status, StrBuf *page)
{
    if (page->failed) {
        // Memory ran out while the page was built: no half page goes
        // out; the connection ends and the process goes on.
        r->sent = 1;
        shutdown(r->fd, SHUT_RDWR);
    } else {
        resp(r, status, "text/html; charset=utf-8", page->data ? page->data : "", page->len, nullptr,
             nullptr);
    }
    sb_free(page);
}

/* ---- login tokens ---- */

// A login lasts while it is used, but never a whole day: a browser left
// logged in on a shared phone or a kiosk forgets it on its own.
static const int64_t TOK_IDLE_S = 1800;
static const int64_t TOK_LIFE_S = 43200;
static const char TOK_COOKIE_FMT[] = "net_tok=%s; Path=/network; HttpOnly; SameSite=Strict";
static const char TOK_CLEAR_COOKIE[] =
    "net_tok=; Path=/network; HttpOnly; SameSite=Strict; Max-Age=0";

struct TokSlot {
    char tok[TOK_LEN];          // empty: free or forgotten
    int64_t granted;
    int64_t used;
};

static TokSlot toks[TOK_SLOTS];
// Grants so far; 64 bits so the count never wraps in the unit's life.
static uint64_t ntok;
static pthread_mutex_t tok_mx = PTHREAD_MUTEX_INITIALIZER;

int tok_grant(char *cookie, size_t size)
{
    char tok[TOK_LEN];
    memset(tok, 0, sizeof tok);
    if (!hex_token(tok, sizeof tok)) {
        if (size >= 1)
            cookie[0] = '\0';
        return 0;
    }
    int64_t now = guard_clock();
    pthread_mutex_lock(&tok_mx);
    TokSlot *s = &toks[ntok % TOK_SLOTS];
    str_cut(s->tok, TOK_LEN, tok);
    s->granted = now;
    s->used = now;
    ntok++;
    pthread_mutex_unlock(&tok_mx);
    snprintf(cookie, size, TOK_COOKIE_FMT, tok);
    return 1;
}

// Index of the live entry holding value, or -1; an entry found expired
// is forgotten. With forget set the entry found is forgotten too, else
// its last use becomes now. Every entry is compared in full, so timing
// tells nothing of a token.
static int tok_find(const char *value, int forget)
{
    int found = -1;
    int64_t now = guard_clock();
    pthread_mutex_lock(&tok_mx);
    uint64_t valid = ntok < (uint64_t)TOK_SLOTS ? ntok : (uint64_t)TOK_SLOTS;
    for (uint64_t i = 0; i < valid; i++)
        if (str_eq_ct(value, toks[i].tok) && toks[i].tok[0])
            found = (int)i;
    if (found >= 0) {
        TokSlot *s = &toks[found];
        int stale = now - s->used > TOK_IDLE_S || now - s->granted > TOK_LIFE_S;
        if (stale || forget)
            memset(s, 0, sizeof *s);
        else
            s->used = now;
        if (stale)
            found = -1;
    }
    pthread_mutex_unlock(&tok_mx);
    return found;
}

// Calls tok_find for every net_tok piece of the first Cookie header;
// 1 when one of them was live.
static int tok_each(const Request *q, int forget)
{
    const char *c = hdr(q, "Cookie");
    if (!c)
        return 0;
    char work[COOKIE_WORK];
    str_cut(work, sizeof work, c);
    char *save = nullptr;
    int hit = 0;
    for (char *piece = strtok_r(work, ";", &save); piece; piece = strtok_r(nullptr, ";", &save)) {
        while (*piece == ' ')
            piece++;
        char *eq = strchr(piece, '=');
        if (!eq)
            continue;
        *eq = '\0';
        if (strcmp(piece, "net_tok") != 0)
            continue;
        if (tok_find(eq + 1, forget) >= 0) {
            hit = 1;
            if (!forget)
                break;
        }
    }
    return hit;
}

int tok_ok(const Request *q)
{
    return tok_each(q, 0);
}

int tok_forget(const Request *q)
{
    return tok_each(q, 1);
}

const char *tok_clear_cookie(void)
{
    return TOK_CLEAR_COOKIE;
}
