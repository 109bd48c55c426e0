// The units behind the router's leases: their asked status kept a few
// seconds, their order, and this unit's own lease asked of the router.
#include "units.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "json.h"
#include "metrics.h"
#include "text.h"
#include "unitask.h"
#include "util.h"

enum {
    FRESH_MS = 5000,                               // answers younger than this are not asked again
    WAIT_MS = 3000,                                // a page waits this long for another page's round
    CACHE_MAX = 128,                               // one entry per address of the lease pool
};

static const char LEASE_REQUEST[] =
    "GET /lease?mac=%s HTTP/1.1\r\nHost: %s\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
static const int LEASE_FRESH_MS = 10000;           // a status page refreshes every 10 s: one ask per refresh at most
// Well inside the second the router gives a unit's status answer, which
// may be waiting on this ask.
static const int LEASE_ASK_MS = 500;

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
            unitask_round(due, ndue, res);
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
            json_status_blank(&row->st);
        }
    }
    pthread_mutex_unlock(&g_units_mx);
    metrics_units_answering(answering);
    return n;
}

// One blocking ask of the router for mac's lease; 1 when it answered.
static int ask_lease(const char *mac, UnitStatus *out)
{
    char req[UNITASK_REQUEST_CAP + 64];
    char buf[UNITASK_ANSWER_CAP];
    int n = snprintf(req, sizeof req, LEASE_REQUEST, mac, UNITS_ROUTER_IP);
    if (n < 0 || (size_t)n >= sizeof req || strspn(mac, "0123456789abcdefABCDEF:") != strlen(mac))
        return 0;
    int fd = tcp_connect(UNITS_ROUTER_IP, UNITASK_PORT, LEASE_ASK_MS);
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
    return json_status_parse(body, got - (size_t)(body - buf), out);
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
