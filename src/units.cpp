// The units behind the router's leases, asked over the machine network.
#include "units.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "metrics.h"
#include "text.h"
#include "util.h"

enum {
    UNIT_PORT = 80,
    ASK_PARALLEL = 64,                             // connections open at once in one round
    ASK_TIMEOUT_MS = 1000,                         // a unit silent this long has no front door
    ASK_ANSWER_CAP = 4096,                         // a status answer is a few hundred bytes
    ASK_REQ_CAP = 160,
    FRESH_MS = 5000,                               // answers younger than this are not asked again
    WAIT_MS = 3000,                                // a page waits this long for another page's round
    CACHE_MAX = 128,                               // one entry per address of the lease pool
    JSON_DEPTH_MAX = 32,
    KEY_CAP = 32,
};

static const char LEASE_REQUEST[] =
    "GET /lease?mac=%s HTTP/1.1\r\nHost: %s\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
static const int LEASE_FRESH_MS = 10000;           // a status page refreshes every 10 s: one ask per refresh at most
// Well inside the second the router gives a unit's status answer, which
// may be waiting on this ask.
static const int LEASE_ASK_MS = 500;

static const char ASK_REQUEST[] =
    "GET /status HTTP/1.1\r\nHost: %s\r\nAccept: application/json\r\nConnection: close\r\n\r\n";

struct Cached {
    char ip[64];
    int64_t at_ms;
    UnitStatus st;
};

// One round of asks at a time; pages that come meanwhile wait for its
// answers instead of asking again.
static pthread_mutex_t g_units_mx = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_units_cv;
static pthread_once_t g_units_cv_once = PTHREAD_ONCE_INIT;
static int g_asking;
static Cached g_cache[CACHE_MAX];
static int g_ncache;
static std::atomic<uint64_t> g_asked;

// ---- the JSON reader: just enough for a status object, strict about
// the grammar so that a cut or garbled answer counts as no answer.

struct Js {
    const char *p;
    const char *end;
};

static void js_ws(Js *j)
{
    while (j->p < j->end && (*j->p == ' ' || *j->p == '\t' || *j->p == '\n' || *j->p == '\r'))
        j->p++;
}

static int js_hex4(Js *j, unsigned *cp)
{
    if (j->end - j->p < 4)
        return 0;
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hex_digit((unsigned char)j->p[i]);
        if (d < 0)
            return 0;
        v = v * 16 + (unsigned)d;
    }
    j->p += 4;
    *cp = v;
    return 1;
}

// Appends one byte while there is room, keeping the text NUL-terminated.
static void put_byte(char *out, size_t cap, size_t *len, unsigned char c)
{
    if (!out || *len + 1 >= cap)
        return;
    out[(*len)++] = (char)c;
    out[*len] = '\0';
}

static void put_cp(char *out, size_t cap, size_t *len, unsigned cp)
{
    if (cp < 0x80) {
        put_byte(out, cap, len, (unsigned char)cp);
    } else if (cp < 0x800) {
        put_byte(out, cap, len, (unsigned char)(0xC0 | (cp >> 6)));
        put_byte(out, cap, len, (unsigned char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        put_byte(out, cap, len, (unsigned char)(0xE0 | (cp >> 12)));
        put_byte(out, cap, len, (unsigned char)(0x80 | ((cp >> 6) & 0x3F)));
        put_byte(out, cap, len, (unsigned char)(0x80 | (cp & 0x3F)));
    } else {
        put_byte(out, cap, len, (unsigned char)(0xF0 | (cp >> 18)));
        put_byte(out, cap, len, (unsigned char)(0x80 | ((cp >> 12) & 0x3F)));
        put_byte(out, cap, len, (unsigned char)(0x80 | ((cp >> 6) & 0x3F)));
        put_byte(out, cap, len, (unsigned char)(0x80 | (cp & 0x3F)));
    }
}

// A string at j->p, decoded into out (cut to cap-1 bytes; null skips it).
// *whole is cleared when it did not fit.
static int js_string(Js *j, char *out, size_t cap, int *whole)
{
    size_t len = 0;
    if (out && cap)
        out[0] = '\0';
    if (whole)
        *whole = 1;
    if (j->p >= j->end || *j->p != '"')
        return 0;
    j->p++;
    while (j->p < j->end) {
        unsigned char c = (unsigned char)*j->p++;
        if (c == '"')
            return 1;
        if (c < 0x20)
            return 0;
        size_t before = len;
        if (c != '\\') {
            put_byte(out, cap, &len, c);
        } else {
            if (j->p >= j->end)
                return 0;
            char e = *j->p++;
            unsigned cp;
            switch (e) {
            case '"': cp = '"'; break;
            case '\\': cp = '\\'; break;
            case '/': cp = '/'; break;
            case 'b': cp = '\b'; break;
            case 'f': cp = '\f'; break;
            case 'n': cp = '\n'; break;
            case 'r': cp = '\r'; break;
            case 't': cp = '\t'; break;
            case 'u':
                if (!js_hex4(j, &cp))
                    return 0;
                // A pair of surrogates is one character; a lone one, and a
                // NUL that would end the C text early, become U+FFFD.
                if (cp >= 0xD800 && cp <= 0xDBFF && j->end - j->p >= 6 && j->p[0] == '\\' &&
                    j->p[1] == 'u') {
                    Js look = {j->p + 2, j->end};
                    unsigned lo;
                    if (js_hex4(&look, &lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        j->p = look.p;
                    }
                }
                if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0)
                    cp = 0xFFFD;
                break;
            default: return 0;
            }
            put_cp(out, cap, &len, cp);
        }
        if (whole && out && len == before)
            *whole = 0;
    }
    return 0;
}

// A number; *out holds it when it is a whole number that fits, else -1.
static int js_number(Js *j, int64_t *out)
{
    int neg = 0, whole = 1, fits = 1;
    int64_t v = 0;
    *out = -1;
    if (j->p < j->end && *j->p == '-') {
        neg = 1;
        j->p++;
    }
    if (j->p >= j->end || *j->p < '0' || *j->p > '9')
        return 0;
    if (*j->p == '0') {
        j->p++;
    } else {
        while (j->p < j->end && *j->p >= '0' && *j->p <= '9') {
            int d = *j->p++ - '0';
            if (v > (INT64_MAX - d) / 10)
                fits = 0;
            else
                v = v * 10 + d;
        }
    }
    if (j->p < j->end && *j->p == '.') {
        whole = 0;
        j->p++;
        if (j->p >= j->end || *j->p < '0' || *j->p > '9')
            return 0;
        while (j->p < j->end && *j->p >= '0' && *j->p <= '9')
            j->p++;
    }
    if (j->p < j->end && (*j->p == 'e' || *j->p == 'E')) {
        whole = 0;
        j->p++;
        if (j->p < j->end && (*j->p == '+' || *j->p == '-'))
            j->p++;
        if (j->p >= j->end || *j->p < '0' || *j->p > '9')
            return 0;
        while (j->p < j->end && *j->p >= '0' && *j->p <= '9')
            j->p++;
    }
    if (whole && fits)
        *out = neg ? -v : v;
    return 1;
}

static int js_word(Js *j, const char *w)
{
    size_t n = strlen(w);
    if ((size_t)(j->end - j->p) < n || memcmp(j->p, w, n) != 0)
        return 0;
    j->p += n;
    return 1;
}

// Any value, read and dropped; nesting deeper than the bound is refused
// so that a hostile answer cannot run the stack out.
static int js_skip(Js *j, int depth)
{
    if (depth > JSON_DEPTH_MAX || j->p >= j->end)
        return 0;
    char c = *j->p;
    if (c == '"')
        return js_string(j, nullptr, 0, nullptr);
    if (c == 't')
        return js_word(j, "true");
    if (c == 'f')
        return js_word(j, "false");
    if (c == 'n')
        return js_word(j, "null");
    if (c == '-' || (c >= '0' && c <= '9')) {
        int64_t v;
        return js_number(j, &v);
    }
    if (c != '{' && c != '[')
        return 0;
    char close = c == '{' ? '}' : ']';
    j->p++;
    js_ws(j);
    if (j->p < j->end && *j->p == close) {
        j->p++;
        return 1;
    }
    for (;;) {
        if (close == '}') {
            if (!js_string(j, nullptr, 0, nullptr))
                return 0;
            js_ws(j);
            if (j->p >= j->end || *j->p++ != ':')
                return 0;
            js_ws(j);
        }
        if (!js_skip(j, depth + 1))
            return 0;
        js_ws(j);
        if (j->p >= j->end)
            return 0;
        char d = *j->p++;
        if (d == close)
            return 1;
        if (d != ',')
            return 0;
        js_ws(j);
    }
}

// The "router" object: {"saved": bool, "running": bool}, others skipped.
static int js_router(Js *j, UnitStatus *out)
{
    char key[KEY_CAP];
    int whole;
    j->p++;
    js_ws(j);
    if (j->p < j->end && *j->p == '}') {
        j->p++;
        return 1;
    }
    for (;;) {
        if (!js_string(j, key, sizeof key, &whole))
            return 0;
        js_ws(j);
        if (j->p >= j->end || *j->p++ != ':')
            return 0;
        js_ws(j);
        if (j->p >= j->end)
            return 0;
        int *slot = !whole ? nullptr
                     : strcmp(key, "saved") == 0 ? &out->router_saved
                     : strcmp(key, "running") == 0 ? &out->router_running
                     : nullptr;
        if (slot && (*j->p == 't' || *j->p == 'f'))
            *slot = *j->p == 't';
        if (!js_skip(j, 2))
            return 0;
        js_ws(j);
        if (j->p >= j->end)
            return 0;
        char d = *j->p++;
        if (d == '}')
            return 1;
        if (d != ',')
            return 0;
        js_ws(j);
    }
}

// A status that says nothing yet: every figure unknown.
static void status_blank(UnitStatus *st)
{
    memset(st, 0, sizeof *st);
    st->app_running = -1;
    st->factory_password = -1;
    st->uptime_s = -1;
    st->router_saved = st->router_running = -1;
}

static int js_member(Js *j, UnitStatus *out)
{
    char key[KEY_CAP];
    int whole;
    if (!js_string(j, key, sizeof key, &whole))
        return 0;
    js_ws(j);
    if (j->p >= j->end || *j->p++ != ':')
        return 0;
    js_ws(j);
    if (!whole || j->p >= j->end)
        return js_skip(j, 1);
    const char *at = j->p;
    if (strcmp(key, "name") == 0 && *at == '"')
        return js_string(j, out->name, sizeof out->name, nullptr);
    if (strcmp(key, "router") == 0 && *at == '{')
        return js_router(j, out);
    if (strcmp(key, "lease") == 0 && *at == '"')
        return js_string(j, out->lease, sizeof out->lease, nullptr);
    if (strcmp(key, "lease_expires") == 0 && *at == '"')
        return js_string(j, out->lease_expires, sizeof out->lease_expires, nullptr);
    if (strcmp(key, "app_running") == 0 && (*at == 't' || *at == 'f')) {
        out->app_running = *at == 't';
        return js_skip(j, 1);
    }
    if (strcmp(key, "factory_password") == 0 && (*at == 't' || *at == 'f')) {
        out->factory_password = *at == 't';
        return js_skip(j, 1);
    }
    if (strcmp(key, "uptime_seconds") == 0 && (*at == '-' || (*at >= '0' && *at <= '9'))) {
        int64_t v;
        if (!js_number(j, &v))
            return 0;
        out->uptime_s = v >= 0 ? v : -1;
        return 1;
    }
    return js_skip(j, 1);
}

int unit_status_parse(const char *text, size_t n, UnitStatus *out)
{
    status_blank(out);
    Js j = {text, text + n};
    js_ws(&j);
    if (j.p >= j.end || *j.p++ != '{')
        goto bad;
    js_ws(&j);
    if (j.p < j.end && *j.p == '}') {
        j.p++;
    } else {
        for (;;) {
            if (!js_member(&j, out))
                goto bad;
            js_ws(&j);
            if (j.p >= j.end)
                goto bad;
            char d = *j.p++;
            if (d == '}')
                break;
            if (d != ',')
                goto bad;
            js_ws(&j);
        }
    }
    js_ws(&j);
    if (j.p != j.end)
        goto bad;
    out->answered = 1;
    return 1;
bad:
    status_blank(out);
    return 0;
}

// ---- one round of asks: non-blocking connections under one poll, at
// most ASK_PARALLEL open, each given ASK_TIMEOUT_MS from its connect.

struct Ask {
    int fd;
    int idx;
    int sending;                                   // 1 until the request is out
    size_t sent;
    size_t req_len;
    size_t got;
    int64_t deadline;
    char req[ASK_REQ_CAP];
    char buf[ASK_ANSWER_CAP];
};

// The answer so far: 1 when it is a 200 whose body is a whole status object.
static int answer_read(Ask *a, UnitStatus *st)
{
    a->buf[a->got] = '\0';
    // "HTTP/1.x 200 " is 13 bytes: shorter, and the status is not here yet.
    if (a->got < 13 || strncmp(a->buf, "HTTP/1.", 7) != 0 || strncmp(a->buf + 8, " 200 ", 5) != 0)
        return 0;
    const char *body = strstr(a->buf, "\r\n\r\n");
    if (!body)
        return 0;
    body += 4;
    return unit_status_parse(body, a->got - (size_t)(body - a->buf), st);
}

static void ask_start(Ask *a, int idx, const char *ip)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(UNIT_PORT);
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
    g_asked++;
    a->fd = fd;
}

// One step on a ready socket; 1 when the ask is over (its result in st).
static int ask_step(Ask *a, short revents, UnitStatus *st)
{
    if (a->sending) {
        int err = 0;
        socklen_t len = sizeof err;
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
    if (answer_read(a, st))
        return 1;
    return got == 0 || a->got == sizeof a->buf - 1;
}

static void ask_round(const char *const *ips, int n, UnitStatus *res)
{
    for (int i = 0; i < n; i++)
        status_blank(&res[i]);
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
            pf[np].revents = 0;
            which[np++] = s;
            if (slots[s].deadline - now < wait)
                wait = slots[s].deadline - now;
        }
        if (np == 0)
            continue;
        if (poll(pf, (nfds_t)np, wait > 0 ? (int)wait : 0) < 0 && errno != EINTR)
            break;
        now = mono_ms();
        for (int i = 0; i < np; i++) {
            Ask *a = &slots[which[i]];
            UnitStatus *st = &res[a->idx];
            int over = pf[i].revents ? ask_step(a, pf[i].revents, st) : 0;
            if (over || now >= a->deadline) {
                close(a->fd);
                a->fd = -1;
                active--;
            }
        }
    }
    for (int s = 0; s < ASK_PARALLEL; s++)
        if (slots[s].fd >= 0)
            close(slots[s].fd);
    free(slots);
}

// ---- the cache

static Cached *cache_find(const char *ip)
{
    for (int i = 0; i < g_ncache; i++)
        if (strcmp(g_cache[i].ip, ip) == 0)
            return &g_cache[i];
    return nullptr;
}

static void cache_put(const char *ip, int64_t at, const UnitStatus *st)
{
    Cached *c = cache_find(ip);
    if (!c && g_ncache < CACHE_MAX)
        c = &g_cache[g_ncache++];
    if (!c) {
        // Addresses that left the pool make room: the oldest answer goes.
        c = &g_cache[0];
        for (int i = 1; i < g_ncache; i++)
            if (g_cache[i].at_ms < c->at_ms)
                c = &g_cache[i];
    }
    str_cut(c->ip, sizeof c->ip, ip);
    c->at_ms = at;
    c->st = *st;
}

// The round's wait runs on the monotonic clock: a wall clock set back
// (a unit's first time sync) would stretch it by as much.
static void cv_init(void)
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&g_units_cv, &a);
    pthread_condattr_destroy(&a);
}

static void wait_round(void)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += WAIT_MS / 1000;
    while (g_asking)
        if (pthread_cond_timedwait(&g_units_cv, &g_units_mx, &until) != 0)
            return;
}

int units_look(const Lease *leases, int n, UnitRow *out)
{
    if (n > CACHE_MAX)
        n = CACHE_MAX;
    const char *due[CACHE_MAX];
    int ndue = 0;
    pthread_once(&g_units_cv_once, cv_init);
    int answering = 0;
    pthread_mutex_lock(&g_units_mx);
    wait_round();
    int64_t now = mono_ms();
    for (int i = 0; i < n; i++) {
        const Cached *c = cache_find(leases[i].ip);
        if (c && now - c->at_ms < FRESH_MS)
            continue;
        int seen = 0;
        for (int k = 0; k < ndue && !seen; k++)
            seen = strcmp(due[k], leases[i].ip) == 0;
        if (!seen)
            due[ndue++] = leases[i].ip;
    }
    if (ndue > 0 && !g_asking) {
        UnitStatus *res = (UnitStatus *)malloc(sizeof(UnitStatus) * (size_t)ndue);
        if (res) {
            g_asking = 1;
            pthread_mutex_unlock(&g_units_mx);
            int64_t began = mono_ms();
            ask_round(due, ndue, res);
            metrics_count_unit_round(mono_ms() - began);
            pthread_mutex_lock(&g_units_mx);
            now = mono_ms();
            for (int k = 0; k < ndue; k++)
                cache_put(due[k], now, &res[k]);
            g_asking = 0;
            pthread_cond_broadcast(&g_units_cv);
            free(res);
        }
    }
    for (int i = 0; i < n; i++) {
        UnitRow *row = &out[i];
        str_cut(row->ip, sizeof row->ip, leases[i].ip);
        str_cut(row->mac, sizeof row->mac, leases[i].mac);
        const Cached *c = cache_find(leases[i].ip);
        answering += c && c->st.answered;
        if (c) {
            row->st = c->st;
        } else {
            status_blank(&row->st);
        }
    }
    pthread_mutex_unlock(&g_units_mx);
    metrics_units_answering(answering);
    return n;
}

uint64_t units_asked(void)
{
    return g_asked.load();
}

// One blocking ask of the router for mac's lease; 1 when it answered.
static int ask_lease(const char *mac, UnitStatus *out)
{
    char req[ASK_REQ_CAP + 64];
    char buf[ASK_ANSWER_CAP];
    int n = snprintf(req, sizeof req, LEASE_REQUEST, mac, UNITS_ROUTER_IP);
    if (n < 0 || (size_t)n >= sizeof req || strspn(mac, "0123456789abcdefABCDEF:") != strlen(mac))
        return 0;
    int fd = tcp_connect(UNITS_ROUTER_IP, UNIT_PORT, LEASE_ASK_MS);
    if (fd < 0)
        return 0;
    sock_timeouts(fd, LEASE_ASK_MS, LEASE_ASK_MS);
    size_t got = 0;
    int64_t deadline = mono_ms() + LEASE_ASK_MS;
    if (write_all(fd, req, (size_t)n) == 0) {
        ssize_t k;
        while (got < sizeof buf - 1 && mono_ms() < deadline && (k = recv(fd, buf + got, sizeof buf - 1 - got, 0)) > 0)
            got += (size_t)k;
    }
    close(fd);
    buf[got] = '\0';
    const char *body = strstr(buf, "\r\n\r\n");
    if (strncmp(buf, "HTTP/1.", 7) != 0 || strncmp(buf + 8, " 200 ", 5) != 0 || !body)
        return 0;
    body += 4;
    return unit_status_parse(body, got - (size_t)(body - buf), out);
}

int units_router_lease(const char *mac, UnitStatus *out)
{
    static pthread_mutex_t mx = PTHREAD_MUTEX_INITIALIZER;
    static int64_t at_ms = INT64_MIN;
    static int answered;
    static UnitStatus kept;
    // One ask at a time, the answer (or the silence) kept: pages that
    // refresh together cost the router one question.
    pthread_mutex_lock(&mx);
    int64_t now = mono_ms();
    if (at_ms == INT64_MIN || now - at_ms >= LEASE_FRESH_MS) {
        memset(&kept, 0, sizeof kept);
        answered = ask_lease(mac, &kept);
        at_ms = mono_ms();
    }
    int ok = answered;
    *out = kept;
    pthread_mutex_unlock(&mx);
    return ok;
}

// Dotted IPv4 as a number for ordering; text that is not sorts last.
static uint32_t ip_order(const char *ip)
{
    struct in_addr a;
    return inet_pton(AF_INET, ip, &a) == 1 ? ntohl(a.s_addr) : UINT32_MAX;
}

static int row_cmp(const void *pa, const void *pb)
{
    const UnitRow *a = (const UnitRow *)pa;
    const UnitRow *b = (const UnitRow *)pb;
    int an = a->st.answered && a->st.name[0], bn = b->st.answered && b->st.name[0];
    if (an != bn)
        return bn - an;
    if (an) {
        int c = strcasecmp(a->st.name, b->st.name);
        if (c != 0)
            return c;
    }
    uint32_t ia = ip_order(a->ip), ib = ip_order(b->ip);
    return ia < ib ? -1 : ia > ib ? 1 : strcmp(a->ip, b->ip);
}

void units_sort(UnitRow *rows, int n)
{
    if (n > 1)
        qsort(rows, (size_t)n, sizeof *rows, row_cmp);
}

int units_name_count(const UnitRow *rows, int n, const char *name)
{
    int count = 0;
    for (int i = 0; i < n; i++)
        count += rows[i].st.answered && strcasecmp(rows[i].st.name, name) == 0;
    return count;
}
