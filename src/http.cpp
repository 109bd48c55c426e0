#include "http.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "guard.h"

static const int LISTEN_BACKLOG = 64;
static const int RECV_TIMEOUT_S = 300;
static const int64_t SKIP_BODY_MAX = 1048576;
static const useconds_t ACCEPT_RETRY_US = 10000;
static const char SERVER_NAME[] = "TarquellPlatform/1.0";

enum { TOK_SLOTS = 128, TOK_LEN = 33, COOKIE_WORK = 2048, UNSUPPORTED_CAP = 64 };

Handler g_handler;
int g_recv_timeout_s = RECV_TIMEOUT_S;

/* ---- buffered reader ---- */

int br_fill(BufReader *r)
{
    if (r->pos < r->len)
        return 1;
    ssize_t n = recv(r->fd, r->buf, sizeof r->buf, 0);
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
    ssize_t got = recv(r->fd, dst, n, 0);
    return got < 0 ? -1 : got;
}

/* ---- request parsing ---- */

// A bare CR or a NUL inside a line would otherwise travel on into the
// head forwarded to the application and into redirect headers.
static int line_clean(const char *line, int len)
{
    return memchr(line, '\r', (size_t)len) == nullptr && (int)strlen(line) == len;
}

int parse_request(BufReader *r, Request *q)
{
    char line[REQ_LINE_CAP];
    int n = br_line(r, line, sizeof line);
    if (n <= 0 || !line_clean(line, n))
        return 0;
    char *sp1 = strchr(line, ' ');
    if (!sp1)
        return 0;
    char *sp2 = strchr(sp1 + 1, ' ');
    if (!sp2)
        return 0;
    *sp1 = '\0';
    *sp2 = '\0';
    const char *version = sp2 + 1;
    str_cut(q->method, sizeof q->method, line);
    str_cut(q->target, sizeof q->target, sp1 + 1);
    int http10 = strcmp(version, "HTTP/1.0") == 0;
    str_cut(q->path, sizeof q->path, q->target);
    q->query[0] = '\0';
    char *qm = strchr(q->path, '?');
    if (qm) {
        *qm = '\0';
        str_cut(q->query, sizeof q->query, qm + 1);
    }
    q->nhdr = 0;
    size_t used = 0;
    for (;;) {
        n = br_line(r, line, sizeof line);
        if (n < 0 || !line_clean(line, n))
            return 0;
        if (n == 0)
            break;
        if (q->nhdr < REQ_MAX_HDR &&
            hdr_pack(line, q->hdr_buf, sizeof q->hdr_buf, &used, &q->hdr_name[q->nhdr], &q->hdr_value[q->nhdr]))
            q->nhdr++;
    }
    const char *cl = hdr(q, "Content-Length");
    // strtoll clamps values beyond 64 bits, as the limit checks expect.
    q->content_length = cl ? (int64_t)strtoll(cl, nullptr, 10) : -1;
    q->body_read = 0;
    const char *conn = hdr(q, "Connection");
    if (http10)
        q->keep_alive = conn && str_has_ci(conn, "keep-alive");
    else
        q->keep_alive = !(conn && str_has_ci(conn, "close"));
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

int read_body(BufReader *r, Request *q, char *dst, size_t cap)
{
    q->body_read = 1;
    if (q->content_length <= 0) {
        if (dst && cap)
            dst[0] = '\0';
        return 0;
    }
    size_t total = (size_t)q->content_length;
    if (!dst)
        return br_read(r, nullptr, total) == 0 ? 0 : -1;
    size_t k = cap - 1 < total ? cap - 1 : total;
    if (br_read(r, dst, k) != 0)
        return -1;
    dst[k] = '\0';
    if (total > k && br_read(r, nullptr, total - k) != 0)
        return -1;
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

void *conn_thread(void *arg)
{
    int fd = (int)(intptr_t)arg;
    struct timeval tv = {g_recv_timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    BufReader *r = (BufReader *)calloc(1, sizeof *r);
    Request *q = (Request *)calloc(1, sizeof *q);
    if (!r || !q)
        goto done;
    r->fd = fd;
    while (parse_request(r, q)) {
        g_handler(r, q);
        if (!q->keep_alive || q->body_read || q->content_length <= 0)
        {
            if (!q->keep_alive)
                break;
            continue;
        }
        // An unread body is skipped only when it is small enough to be
        // worth keeping the connection for.
        if (q->content_length > SKIP_BODY_MAX)
            break;
        if (br_read(r, nullptr, (size_t)q->content_length) != 0)
            break;
    }
done:
    free(r);
    free(q);
    close(fd);
    return nullptr;
}

void http_serve(int port, Handler handler)
{
    g_handler = handler;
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
    for (;;) {
        int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno != EINTR)
                usleep(ACCEPT_RETRY_US);
            continue;
        }
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t t;
        if (pthread_create(&t, &attr, conn_thread, (void *)(intptr_t)c) != 0)
            close(c);
        pthread_attr_destroy(&attr);
    }
}

/* ---- responses ---- */

const char *reason_phrase(int status)
{
    switch (status) {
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
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
    }
}

void resp(BufReader *r, int status, const char *content_type, const void *body, size_t body_len,
          const char *set_cookie, const char *location)
{
    char date[64];
    http_date(date, sizeof date);
    StrBuf h;
    sb_init(&h);
    sb_catf(&h, "HTTP/1.1 %d %s\r\n", status, reason_phrase(status));
    sb_catf(&h, "Server: %s\r\n", SERVER_NAME);
    sb_catf(&h, "Date: %s\r\n", date);
    sb_catf(&h, "Content-Type: %s\r\n", content_type);
    sb_catf(&h, "Content-Length: %zu\r\n", body_len);
    sb_cat(&h, "Cache-Control: no-store\r\n");
    if (set_cookie)
        sb_catf(&h, "Set-Cookie: %s\r\n", set_cookie);
    if (location)
        sb_catf(&h, "Location: %s\r\n", location);
    sb_cat(&h, "\r\n");
    if (write_all(r->fd, h.data, h.len) == 0 && body_len)
        write_all(r->fd, body, body_len);
    sb_free(&h);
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
    resp(r, 501, "text/plain", msg, (size_t)n, nullptr, nullptr);
}

void resp_page(BufReader *r, int status, StrBuf *page)
{
    resp(r, status, "text/html; charset=utf-8", page->data ? page->data : "", page->len, nullptr,
         nullptr);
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
