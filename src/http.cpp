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
#include <sys/socket.h>
#include <unistd.h>

#include "response.h"
#include "text.h"
#include "util.h"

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
static const char BUSY_ANSWER[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 24\r\nConnection: close\r\n\r\nserver busy, try again.\n";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
static const size_t CONN_STACK = 4u << 20;         // sanitizers widen every frame
#else
static const size_t CONN_STACK = 256u << 10;       // deepest path (status page, router site) needs ~80 KiB
#endif

enum {
    SHED_MARGIN = 4096,                            // stack kept below the frame that sheds
};

Handler g_handler;
int g_recv_timeout_s = RECV_TIMEOUT_S;
int g_head_timeout_ms = HEAD_TIMEOUT_MS;

static int tick_ms(void)
{
    int idle = g_recv_timeout_s * 1000;
    return idle < SHED_AFTER_MS ? idle : SHED_AFTER_MS;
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

/* ---- the port ---- */

static const int DEFAULT_PORT = 80;

int http_port(void)
{
    // Either role: a developer runs the front door unprivileged on, say, 8080.
    const char *v = getenv("BRINDLET_PORT");
    if (!v || !*v)
        return DEFAULT_PORT;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    if (*end || n < 1 || n > 65535) {
        fprintf(stderr, "brindletd: BRINDLET_PORT=%s is not a port; using %d\n", v, DEFAULT_PORT);
        return DEFAULT_PORT;
    }
    return (int)n;
}
