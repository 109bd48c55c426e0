// Guards of the settings pages. A POST that another site's page made a
// browser send is refused by the Origin/Referer rule; a client that keeps
// giving wrong passwords waits longer and longer between tries, so a
// four-digit password takes weeks to find instead of seconds.
#include "guard.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include "util.h"

// Wrong passwords allowed in a row before each further try must wait.
static const int GUARD_FREE_TRIES = 5;
static const int64_t GUARD_FIRST_WAIT_S = 1;
static const int64_t GUARD_MAX_WAIT_S = 300;
// An address quiet for this long starts afresh; far beyond the longest
// wait, so waiting it out is slower than taking the waits.
static const int64_t GUARD_FORGET_S = 3600;
static const char SKEW_ENV[] = "BRINDLET_TEST_CLOCK_SKEW_FILE";

enum { GUARD_SLOTS = 256, ADDR_CAP = 64, HOST_CAP = 300, SKEW_CAP = 32 };

struct GuardSlot {
    char addr[ADDR_CAP];        // empty: free
    int fails;                  // wrong passwords in a row
    int64_t last;               // time of the latest one
    int64_t until;              // no password is looked at before this time
};

static GuardSlot g_slots[GUARD_SLOTS];
static pthread_mutex_t g_guard_mx = PTHREAD_MUTEX_INITIALIZER;

int64_t guard_clock(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t now = (int64_t)ts.tv_sec;
    // Tests move the clock forward instead of waiting for minutes.
    const char *skew = getenv(SKEW_ENV);
    if (skew && *skew) {
        char text[SKEW_CAP];
        if (read_text_file(skew, text, sizeof text) > 0)
            now += strtoll(text, nullptr, 10);
    }
    return now;
}

/* ---- same-site rule ---- */

// Splits "host", "host:port", "[v6]" or "[v6]:port" into a lower-case
// host and a port (def when none is given). 0, or -1 when malformed.
static int split_authority(const char *a, size_t n, char *host, size_t cap, long def, long *port)
{
    const char *end = a + n;
    const char *h = a;
    const char *he;
    const char *colon;
    if (n > 0 && *a == '[') {
        he = (const char *)memchr(a, ']', n);
        if (!he)
            return -1;
        he++;
        colon = he < end && *he == ':' ? he : nullptr;
        if (!colon && he != end)
            return -1;
    } else {
        colon = (const char *)memchr(a, ':', n);
        he = colon ? colon : end;
    }
    size_t hl = (size_t)(he - h);
    if (hl == 0 || hl >= cap)
        return -1;
    memcpy(host, h, hl);
    host[hl] = '\0';
    lc(host);
    *port = def;
    if (colon) {
        char digits[8];
        size_t dl = (size_t)(end - colon - 1);
        if (dl == 0 || dl >= sizeof digits)
            return -1;
        memcpy(digits, colon + 1, dl);
        digits[dl] = '\0';
        if (strspn(digits, "0123456789") != dl)
            return -1;
        *port = strtol(digits, nullptr, 10);
    }
    return 0;
}

// Host and port named by an absolute http(s) URL or origin. 0, or -1.
static int url_site(const char *url, char *host, size_t cap, long *port)
{
    long def;
    const char *a;
    if (strncasecmp(url, "http://", 7) == 0) {
        def = 80;
        a = url + 7;
    } else if (strncasecmp(url, "https://", 8) == 0) {
        def = 443;
        a = url + 8;
    } else {
        return -1;
    }
    size_t n = strcspn(a, "/?#");
    // user:password@ never belongs to the site.
    const char *at = nullptr;
    for (const char *p = a; p < a + n; p++)
        if (*p == '@')
            at = p;
    if (at) {
        n -= (size_t)(at + 1 - a);
        a = at + 1;
    }
    return split_authority(a, n, host, cap, def, port);
}

int guard_same_site(const Request *q)
{
    const char *from = hdr(q, "Origin");
    if (!from)
        from = hdr(q, "Referer");
    // Scripts and tools send neither. Browsers send Origin with every
    // form POST, "null" when the sending page hides where it comes from.
    if (!from)
        return 1;
    const char *h = hdr(q, "Host");
    char fh[HOST_CAP], hh[HOST_CAP];
    long fp, hp;
    if (!h || url_site(from, fh, sizeof fh, &fp) != 0 ||
        split_authority(h, strlen(h), hh, sizeof hh, 80, &hp) != 0)
        return 0;
    return strcmp(fh, hh) == 0 && fp == hp;
}

/* ---- password brake ---- */

int guard_peer(int fd, char *out, size_t cap)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    const void *a = nullptr;
    memset(&ss, 0, sizeof ss);
    if (getpeername(fd, (struct sockaddr *)&ss, &len) == 0) {
        if (ss.ss_family == AF_INET)
            a = &((struct sockaddr_in *)&ss)->sin_addr;
        else if (ss.ss_family == AF_INET6)
            a = &((struct sockaddr_in6 *)&ss)->sin6_addr;
    }
    if (a && inet_ntop(ss.ss_family, a, out, (socklen_t)cap))
        return 0;
    str_cut(out, cap, "?");
    return -1;
}

static int64_t wait_after(int fails)
{
    int over = fails - GUARD_FREE_TRIES;
    if (over < 0)
        return 0;
    int64_t w = GUARD_FIRST_WAIT_S;
    for (int i = 0; i < over && w < GUARD_MAX_WAIT_S; i++)
        w *= 2;
    return w < GUARD_MAX_WAIT_S ? w : GUARD_MAX_WAIT_S;
}

// The slot of addr, or null. Caller holds the lock.
static GuardSlot *slot_of(const char *addr, int64_t now)
{
    for (int i = 0; i < GUARD_SLOTS; i++) {
        GuardSlot *s = &g_slots[i];
        if (s->addr[0] && now - s->last >= GUARD_FORGET_S)
            memset(s, 0, sizeof *s);
        if (s->addr[0] && strcmp(s->addr, addr) == 0)
            return s;
    }
    return nullptr;
}

// A free slot, else the one whose latest wrong password is oldest.
static GuardSlot *slot_new(const char *addr)
{
    GuardSlot *pick = &g_slots[0];
    for (int i = 0; i < GUARD_SLOTS; i++) {
        GuardSlot *s = &g_slots[i];
        if (!s->addr[0]) {
            pick = s;
            break;
        }
        if (s->last < pick->last)
            pick = s;
    }
    memset(pick, 0, sizeof *pick);
    str_cut(pick->addr, sizeof pick->addr, addr);
    return pick;
}

int guard_wait(const char *addr)
{
    int64_t now = guard_clock();
    int64_t left = 0;
    pthread_mutex_lock(&g_guard_mx);
    GuardSlot *s = slot_of(addr, now);
    if (s && s->until > now)
        left = s->until - now;
    pthread_mutex_unlock(&g_guard_mx);
    return (int)left;
}

int guard_failed(const char *addr)
{
    int64_t now = guard_clock();
    pthread_mutex_lock(&g_guard_mx);
    GuardSlot *s = slot_of(addr, now);
    if (!s)
        s = slot_new(addr);
    s->fails++;
    s->last = now;
    int64_t w = wait_after(s->fails);
    s->until = now + w;
    int fails = s->fails;
    pthread_mutex_unlock(&g_guard_mx);
    if (w > 0)
        fprintf(stderr, "brindletd: %d wrong passwords from %s; next try in %" PRId64 " s\n",
                fails, addr, w);
    return (int)w;
}

void guard_passed(const char *addr)
{
    int64_t now = guard_clock();
    pthread_mutex_lock(&g_guard_mx);
    GuardSlot *s = slot_of(addr, now);
    if (s)
        memset(s, 0, sizeof *s);
    pthread_mutex_unlock(&g_guard_mx);
}
