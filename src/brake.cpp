// The brake on guessing the settings password: a client that keeps
// giving wrong passwords waits longer and longer between tries, so a
// four-digit password takes weeks to find instead of seconds, and many
// addresses together take hours. Each try is reserved before its check,
// and only two checks run at once across every address.
#include "brake.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <pthread.h>
#include <time.h>

#include "log.h"
#include "metrics.h"
#include "text.h"
#include "util.h"

// Wrong passwords allowed in a row before each further try must wait.
static const int GUARD_FREE_TRIES = 5;
static const int64_t GUARD_FIRST_WAIT_S = 1;
static const int64_t GUARD_MAX_WAIT_S = 300;
// An address quiet for this long starts afresh; far beyond the longest
// wait, so waiting it out is slower than taking the waits.
static const int64_t GUARD_FORGET_S = 3600;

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

// Every address the machine network can have (a /24), the unit's other
// networks, and room to spare: a technician's address never has to share.
enum { GUARD_SLOTS = 1024, ADDR_CAP = 64 };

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

int brake_wait(const char *addr)
{
    int64_t now = mono_s_skewed();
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

int brake_try(const char *addr, int *ticket)
{
    int64_t now = mono_s_skewed();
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
        now = mono_s_skewed();
        // A try that found no check in time was not judged: not charged.
        if (!turn) {
            left = GUARD_CHECKS_BUSY_WAIT_S;
            *ticket = BRAKE_CHECKS_FULL;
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

void brake_settle(const char *addr, int ticket, int outcome)
{
    int64_t now = mono_s_skewed();
    int right = outcome == BRAKE_RIGHT;
    pthread_mutex_lock(&g_guard_mx);
    int shared = ticket == GUARD_SLOTS;
    GuardSlot *s = shared ? &g_shared : &g_slots[ticket];
    s->checking = 0;
    g_checks--;
    pthread_cond_broadcast(&g_line_cv);
    int fails = s->fails;
    int64_t w = s->until > now ? s->until - now : 0;
    if (outcome == BRAKE_UNJUDGED || (right && shared)) {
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
    if (outcome != BRAKE_WRONG)
        return;
    metrics_count_login_failure();
    if (w > 0)
        log_line("%d wrong passwords from %s%s; next try in %" PRId64 " s", fails, addr,
                 shared ? " and other addresses beyond the table" : "", w);
}

int brake_waiting(void)
{
    int64_t now = mono_s_skewed();
    int n = 0;
    pthread_mutex_lock(&g_guard_mx);
    for (int i = 0; i < GUARD_SLOTS; i++)
        n += g_slots[i].addr[0] && g_slots[i].until > now;
    n += g_shared.until > now;
    pthread_mutex_unlock(&g_guard_mx);
    return n;
}
