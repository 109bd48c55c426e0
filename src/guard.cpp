// Who may change the settings. A POST that another site's page made a
// browser send is refused by the Origin/Referer rule; a client that keeps
// giving wrong passwords waits longer and longer between tries, so a
// four-digit password takes weeks to find instead of seconds, and many
// addresses together take hours; a right password earns a login token,
// kept in a small fixed table.
#include "guard.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include "config.h"
#include "log.h"
#include "metrics.h"
#include "pwhash.h"
#include "request.h"
#include "text.h"
#include "util.h"

// Wrong passwords allowed in a row before each further try must wait.
static const int GUARD_FREE_TRIES = 5;
static const int64_t GUARD_FIRST_WAIT_S = 1;
static const int64_t GUARD_MAX_WAIT_S = 300;
// An address quiet for this long starts afresh; far beyond the longest
// wait, so waiting it out is slower than taking the waits.
static const int64_t GUARD_FORGET_S = 3600;
static const char SKEW_ENV[] = "BRINDLET_TEST_CLOCK_SKEW_FILE";
static const char FACTORY_PASSWORD[] = "6093";
static const char PASSWORD_ENV[] = "BRINDLET_NET_PASSWORD";
// The service's password may also come as a credential the service
// manager hands in (LoadCredential=): a file only this service reads,
// where a variable would be shown to every local user.
static const char CREDENTIALS_ENV[] = "CREDENTIALS_DIRECTORY";
static const char CREDENTIAL_NAME[] = "net-password";
// The stored record is the password's stand-in: root alone may read it.
static const mode_t PASSWORD_MODE = 0600;

// Password checks judged at once, across every address: each is a slow
// hash, and guessers on many addresses must leave the unit's own pages a
// core to answer on.
static const int GUARD_CHECKS_AT_ONCE = 2;
// While both run, tries wait their turn in order of arrival, one per
// address, this long at most; then they are told to come back this much
// later. In line, a technician is judged after the few addresses ahead,
// however fast guessers ask again.
static const int GUARD_LINE_WAIT_MS = 10000;
static const int GUARD_CHECKS_BUSY_WAIT_S = 1;

enum { SERVICE_PW_CAP = 256, CREDENTIAL_PATH_CAP = 600 };
// Every address the machine network can have (a /24), the unit's other
// networks, and room to spare: a technician's address never has to share.
enum { GUARD_SLOTS = 1024, ADDR_CAP = 64, HOST_CAP = 300, SKEW_CAP = 32, TOK_SLOTS = 128, TOK_LEN = 33,
       COOKIE_WORK = 2048 };

struct GuardSlot {
    char addr[ADDR_CAP];        // empty: free
    int fails;                  // wrong passwords in a row
    int64_t last;               // time of the latest one
    int64_t until;              // no password is looked at before this time
    int checking;               // 1 while a try charged to it is being judged
    int64_t was_last;           // last and until before that try's charge,
    int64_t was_until;          // restored when the charge is given back
};

// A try waiting for a check, in the line of arrival (g_guard_mx).
struct CheckWaiter {
    CheckWaiter *next;
};

static GuardSlot g_slots[GUARD_SLOTS];
static int g_checks;            // tries being judged now, every address (g_guard_mx)
static CheckWaiter *g_line;     // the first try waiting for a check (g_guard_mx)
static pthread_mutex_t g_guard_mx = PTHREAD_MUTEX_INITIALIZER;
// Signalled whenever a check ends or a try leaves the line.
static pthread_cond_t g_line_cv = PTHREAD_COND_INITIALIZER;

// Monotonic seconds, plus the test skew when one is set.
static int64_t guard_clock(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t now = (int64_t)ts.tv_sec;
    // Tests move the clock forward instead of waiting for minutes; "=N"
    // stops it at N, so that no second can pass between a try and a look.
    const char *skew = getenv(SKEW_ENV);
    if (skew && *skew) {
        // One line, "N" or "=N"; anything else is no skew.
        char text[SKEW_CAP];
        int n = read_text_file(skew, text, sizeof text);
        if (n > 0 && text[n - 1] == '\n')
            text[n - 1] = '\0';
        long long v;
        if (n > 0 && parse_int(text + (text[0] == '='), INT64_MIN, INT64_MAX, &v))
            now = text[0] == '=' ? v : now + v;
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

/* ---- the password and its brake ---- */

// The password in force: the service's variable when set, else the
// record stored by the page, else (only when there is no record at all)
// the factory value. A record that is there but cannot be read, or is
// damaged, refuses every password given on the page: falling back to the
// public factory password would open the unit to anyone who can make
// the read fail. The service's variable still works, and the login page
// says how to recover.
enum PwSource { PW_ENV, PW_FILE, PW_FACTORY, PW_UNREADABLE, PW_BUSY };

// 1 while the record is known unreadable, so that is logged once.
static std::atomic<int> g_pw_unreadable_said;

// The credential is read once: the service's credentials are fixed at its
// start. The variable is looked up each time, as the rest of the house does.
static char g_service_pw[SERVICE_PW_CAP];
static int g_credential_state;                     // 1 set, 0 none, -1 given but unreadable
static pthread_once_t g_credential_once = PTHREAD_ONCE_INIT;

static void credential_load(void)
{
    const char *dir = getenv(CREDENTIALS_ENV);
    if (!dir || !*dir)
        return;
    char path[CREDENTIAL_PATH_CAP];
    snprintf(path, sizeof path, "%s/%s", dir, CREDENTIAL_NAME);
    int n = read_text_file(path, g_service_pw, sizeof g_service_pw);
    int err = errno;
    if (n < 0 && err == ENOENT)
        return;
    // An editor's final newline is not part of the password.
    if (n > 0)
        g_service_pw[strcspn(g_service_pw, "\r\n")] = '\0';
    // A credential that is there but cannot be read, or was cut, fails
    // closed like a damaged record: no password given on the page passes.
    if (n < 0 || (size_t)n >= sizeof g_service_pw - 1 || !g_service_pw[0]) {
        g_service_pw[0] = '\0';
        g_credential_state = -1;
        log_line("password credential %s %s%s; every password given on the page is refused",
                 path, n < 0 ? "cannot be read: " : "is empty or too long", n < 0 ? strerror(err) : "");
        return;
    }
    // The factory value sets no password of the unit's own.
    if (str_eq_ct(g_service_pw, FACTORY_PASSWORD))
        return;
    g_credential_state = 1;
}

// 1 with the service's password in *pw, 0 when it sets none, -1 when it
// gave one that cannot be read. A fleet that copied the factory value from
// the manual has set no password of its own: the unit still asks for one.
static int service_password(const char **pw)
{
    const char *env = getenv(PASSWORD_ENV);
    if (env && *env && !str_eq_ct(env, FACTORY_PASSWORD)) {
        *pw = env;
        return 1;
    }
    pthread_once(&g_credential_once, credential_load);
    *pw = g_service_pw;
    return g_credential_state;
}

static PwSource password_source(const char **env, char *record, size_t cap)
{
    const char *p;
    int by_service = service_password(&p);
    if (by_service > 0) {
        *env = p;
        return PW_ENV;
    }
    if (by_service < 0)
        return PW_UNREADABLE;
    PwRecord parsed;
    int n = read_text_file(PASSWORD_PATH, record, cap);
    int err = errno;
    if (n < 0 && err == ENOENT) {
        g_pw_unreadable_said = 0;
        return PW_FACTORY;
    }
    // A record that fills the buffer has been cut: damaged too.
    if (n > 0 && (size_t)n < cap - 1 && pw_parse(record, &parsed) == 0) {
        g_pw_unreadable_said = 0;
        return PW_FILE;
    }
    // Out of descriptors or memory for a moment: refused as well, but the
    // client hears "busy" rather than that the record is lost.
    if (n < 0 && (err == EMFILE || err == ENFILE || err == ENOMEM))
        return PW_BUSY;
    if (g_pw_unreadable_said.exchange(1) == 0)
        log_line("password file %s %s%s; every password given on the page is refused",
                 PASSWORD_PATH, n < 0 ? "cannot be read: " : "is damaged", n < 0 ? strerror(err) : "");
    return PW_UNREADABLE;
}

int guard_password_ok(const char *given)
{
    const char *env = nullptr;
    char record[PW_RECORD_MAX + 2];
    if (!given)
        return 0;
    switch (password_source(&env, record, sizeof record)) {
    case PW_ENV:
        return str_eq_ct(given, env);
    case PW_FILE:
        return pw_check(given, record);
    case PW_FACTORY:
        return str_eq_ct(given, FACTORY_PASSWORD);
    case PW_BUSY:
        return -1;
    default:
        return 0;
    }
}

int guard_factory_password(void)
{
    const char *env = nullptr;
    char record[PW_RECORD_MAX + 2];
    return password_source(&env, record, sizeof record) == PW_FACTORY;
}

int guard_factory_value(const char *given)
{
    return given && str_eq_ct(given, FACTORY_PASSWORD);
}

void guard_start(void)
{
    const char *p = getenv(PASSWORD_ENV);
    if (p && *p && str_eq_ct(p, FACTORY_PASSWORD))
        log_line("%s holds the factory password, which every unit shares; it is ignored and "
                 "the unit asks for a password of its own", PASSWORD_ENV);
}

int guard_password_unreadable(void)
{
    const char *env = nullptr;
    char record[PW_RECORD_MAX + 2];
    return password_source(&env, record, sizeof record) == PW_UNREADABLE;
}

int guard_password_by_service(void)
{
    const char *p;
    return service_password(&p) != 0;
}

/* ---- logins and changes in order ---- */

// Checks of a password and the logins they earn hold this shared; a
// change holds it alone, from its check of the current password to its
// record stored and every other login ended. So a check against the old
// password never yields a token after the change, and a second change
// waits for the first and is judged against the new password. Writers
// go first, so a stream of logins cannot hold a change off.
static pthread_rwlock_t g_order_lock;
static pthread_once_t g_order_once = PTHREAD_ONCE_INIT;

static void order_init(void)
{
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&g_order_lock, &a);
    pthread_rwlockattr_destroy(&a);
}

void guard_hold(int change)
{
    pthread_once(&g_order_once, order_init);
    if (change)
        pthread_rwlock_wrlock(&g_order_lock);
    else
        pthread_rwlock_rdlock(&g_order_lock);
}

void guard_unhold(void)
{
    pthread_rwlock_unlock(&g_order_lock);
}

int guard_password_set(const char *password)
{
    char record[PW_RECORD_MAX + 1];
    if (guard_password_by_service() || pw_make(password, record, sizeof record - 1) != 0)
        return -1;
    size_t len = strlen(record);
    record[len++] = '\n';
    record[len] = '\0';
    int rc = config_write_atomic(PASSWORD_PATH, record, len, PASSWORD_MODE);
    if (rc < 0) {
        log_line("password not changed: %s cannot be written", PASSWORD_PATH);
        return -1;
    }
    log_line("password changed");
    return rc;
}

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

// An address keeps its slot while it has a wait to serve. Beyond the
// table, the newcomer takes the slot of the address quiet longest among
// those with no wait pending (that one starts afresh if it comes back);
// only when every slot waits or is being judged do the addresses without
// one share this last slot, braked as one address.
static GuardSlot g_shared;

// 1 when s may be given to another address: no wait pending, no check.
static int slot_quiet(const GuardSlot *s, int64_t now)
{
    return !s->checking && s->until <= now;
}

// The slot of addr, or else (in *room) the free slot or the one quiet
// longest that it may take, null when there is none and it must share;
// slots quiet for an hour are freed on the way. Caller holds the lock.
static GuardSlot *slot_of(const char *addr, int64_t now, GuardSlot **room)
{
    GuardSlot *found = nullptr;
    GuardSlot *free_slot = nullptr;
    GuardSlot *oldest = nullptr;
    if (g_shared.fails && !g_shared.checking && now - g_shared.last >= GUARD_FORGET_S)
        memset(&g_shared, 0, sizeof g_shared);
    for (int i = 0; i < GUARD_SLOTS; i++) {
        GuardSlot *s = &g_slots[i];
        if (s->addr[0] && !s->checking && now - s->last >= GUARD_FORGET_S)
            memset(s, 0, sizeof *s);
        if (!s->addr[0] && !free_slot)
            free_slot = s;
        if (!found && s->addr[0] && strcmp(s->addr, addr) == 0)
            found = s;
        if (s->addr[0] && slot_quiet(s, now) && (!oldest || s->last < oldest->last))
            oldest = s;
    }
    *room = free_slot ? free_slot : oldest;
    return found;
}

int guard_wait(const char *addr)
{
    int64_t now = guard_clock();
    int64_t left = 0;
    pthread_mutex_lock(&g_guard_mx);
    GuardSlot *room;
    GuardSlot *s = slot_of(addr, now, &room);
    if (!s && !room)
        s = &g_shared;
    if (s && s->until > now)
        left = s->until - now;
    if (s && !left && s->checking)
        left = 1;
    pthread_mutex_unlock(&g_guard_mx);
    return (int)left;
}

// With g_guard_mx held and the try's slot marked checking: waits in
// line for one of the checks. 1 once it may run, 0 when its time ran out.
static int wait_in_line(void)
{
    CheckWaiter me = {nullptr};
    CheckWaiter **end = &g_line;
    while (*end)
        end = &(*end)->next;
    *end = &me;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += GUARD_LINE_WAIT_MS / 1000;
    until.tv_nsec += (long)(GUARD_LINE_WAIT_MS % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    int timed_out = 0;
    while (!(g_line == &me && g_checks < GUARD_CHECKS_AT_ONCE) && !timed_out)
        timed_out = pthread_cond_clockwait(&g_line_cv, &g_guard_mx, CLOCK_MONOTONIC, &until) == ETIMEDOUT;
    int turn = g_line == &me && g_checks < GUARD_CHECKS_AT_ONCE;
    for (CheckWaiter **p = &g_line; *p; p = &(*p)->next)
        if (*p == &me) {
            *p = me.next;
            break;
        }
    // The next in line may be first now.
    pthread_cond_broadcast(&g_line_cv);
    return turn;
}

int guard_try(const char *addr, int *ticket)
{
    int64_t now = guard_clock();
    pthread_mutex_lock(&g_guard_mx);
    GuardSlot *room;
    GuardSlot *s = slot_of(addr, now, &room);
    if (!s)
        s = room ? room : &g_shared;
    int64_t left = s->until > now ? s->until - now : 0;
    // One check at a time: a try made while another from the same slot
    // is being judged (or waits in line) would not have seen its count.
    if (!left && s->checking)
        left = 1;
    if (left == 0 && s == room && strcmp(s->addr, addr) != 0) {
        memset(s, 0, sizeof *s);
        str_cut(s->addr, sizeof s->addr, addr);
    }
    if (left == 0 && (g_checks >= GUARD_CHECKS_AT_ONCE || g_line)) {
        // The slot is held (marked checking) while its try waits, so it
        // is neither given away nor tried twice meanwhile.
        s->checking = 1;
        int turn = wait_in_line();
        s->checking = 0;
        now = guard_clock();
        // A try that found no check in time was not judged: not charged.
        if (!turn) {
            left = GUARD_CHECKS_BUSY_WAIT_S;
            *ticket = GUARD_CHECKS_FULL;
        }
    }
    if (left == 0) {
        // Charged now, before the slow check; a right password gives it back.
        g_checks++;
        s->checking = 1;
        s->was_last = s->last;
        s->was_until = s->until;
        s->fails++;
        s->last = now;
        s->until = now + wait_after(s->fails);
        *ticket = s == &g_shared ? GUARD_SLOTS : (int)(s - g_slots);
    }
    pthread_mutex_unlock(&g_guard_mx);
    return (int)left;
}

void guard_settle(const char *addr, int ticket, int outcome)
{
    int64_t now = guard_clock();
    int right = outcome == GUARD_RIGHT;
    pthread_mutex_lock(&g_guard_mx);
    int shared = ticket == GUARD_SLOTS;
    GuardSlot *s = shared ? &g_shared : &g_slots[ticket];
    s->checking = 0;
    g_checks--;
    pthread_cond_broadcast(&g_line_cv);
    int fails = s->fails;
    int64_t w = s->until > now ? s->until - now : 0;
    if (outcome == GUARD_UNJUDGED || (right && shared)) {
        // The charge goes back as if the try had not been made: on the
        // shared slot the others behind it are guessing still, and their
        // wait stays what it was.
        s->fails--;
        s->last = s->was_last;
        s->until = s->was_until;
    } else if (right) {
        memset(s, 0, sizeof *s);
    }
    pthread_mutex_unlock(&g_guard_mx);
    if (outcome != GUARD_WRONG)
        return;
    metrics_count_login_failure();
    if (w > 0)
        log_line("%d wrong passwords from %s%s; next try in %" PRId64 " s", fails, addr,
                 shared ? " and other addresses beyond the table" : "", w);
}

int guard_braked(void)
{
    int64_t now = guard_clock();
    int n = 0;
    pthread_mutex_lock(&g_guard_mx);
    for (int i = 0; i < GUARD_SLOTS; i++)
        n += g_slots[i].addr[0] && g_slots[i].until > now;
    n += g_shared.until > now;
    pthread_mutex_unlock(&g_guard_mx);
    return n;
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
    int factory;                // 1: earned with the factory password, good only for choosing the unit's own
};

static TokSlot toks[TOK_SLOTS];
// Grants so far; 64 bits so the count never wraps in the unit's life.
static uint64_t ntok;
static pthread_mutex_t tok_mx = PTHREAD_MUTEX_INITIALIZER;

int tok_grant(char *cookie, size_t size, int factory)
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
    s->factory = factory;
    ntok++;
    pthread_mutex_unlock(&tok_mx);
    snprintf(cookie, size, TOK_COOKIE_FMT, tok);
    return 1;
}

// Index of the live entry holding value, or -1; an entry found expired
// is forgotten. With forget set the entry found is forgotten too, else
// its last use becomes now and *factory (may be null) says how it was
// earned. Every entry is compared in full, so timing tells nothing of a
// token.
static int tok_find(const char *value, int forget, int *factory)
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
        if (!stale && factory)
            *factory = s->factory;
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
static int tok_each(const Request *q, int forget, int *factory)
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
        if (tok_find(eq + 1, forget, factory) >= 0) {
            hit = 1;
            if (!forget)
                break;
        }
    }
    return hit;
}

int tok_ok(const Request *q)
{
    return tok_each(q, 0, nullptr);
}

int tok_login(const Request *q, int *factory)
{
    *factory = 0;
    return tok_each(q, 0, factory);
}

int tok_forget(const Request *q)
{
    return tok_each(q, 1, nullptr);
}

void tok_forget_all(void)
{
    pthread_mutex_lock(&tok_mx);
    memset(toks, 0, sizeof toks);
    pthread_mutex_unlock(&tok_mx);
}

const char *tok_clear_cookie(void)
{
    return TOK_CLEAR_COOKIE;
}
