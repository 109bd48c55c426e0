// The table of live connections. The states and their moves are drawn
// in the header; here the lock, the counts and the wake-up.
#include "conns.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util.h"

struct Slot {
    int state;                                     // ConnState, changed atomically
    int fd;                                        // set and cleared under g_mx
    uint32_t addr;                                 // the client's IPv4 address, under g_mx
    int ending;                                    // 1 once it serves no more requests, under g_mx
    int64_t since;                                 // mono_ms it was taken or went idle (atomic)
};

static pthread_mutex_t g_mx = PTHREAD_MUTEX_INITIALIZER;
static Slot *g_slot;                               // fixed once made
static int g_cap;
static int g_live;                                 // slots not free, closing ones included (g_mx)
static int g_closing;                              // closing slots whose thread has not yet ended (g_mx)
static int g_waiters;                              // accept loops waiting for a wake-up (g_mx)
static int g_wake_fd = -1;

int conns_init(int cap)
{
    Slot *s = (Slot *)calloc((size_t)cap, sizeof *s);
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!s || fd < 0) {
        free(s);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    for (int i = 0; i < cap; i++)
        s[i].fd = -1;
    pthread_mutex_lock(&g_mx);
    // A table made before (tests make several) is given back whole.
    Slot *old = g_slot;
    int old_fd = g_wake_fd;
    g_slot = s;
    g_cap = cap;
    g_live = g_closing = g_waiters = 0;
    g_wake_fd = fd;
    pthread_mutex_unlock(&g_mx);
    free(old);
    if (old_fd >= 0)
        close(old_fd);
    return 0;
}

static int state_of(int i)
{
    return __atomic_load_n(&g_slot[i].state, __ATOMIC_ACQUIRE);
}

static int closable(int st)
{
    return st == CONN_HEAD || st == CONN_IDLE;
}

// With g_mx held: wakes the loops that wait for room.
static void wake_locked(void)
{
    if (g_waiters == 0)
        return;
    uint64_t one = 1;
    ssize_t n = write(g_wake_fd, &one, sizeof one);
    (void)n;
}

// With g_mx held: 1 when a slot is free or one can be made free.
static int room_locked(void)
{
    if (g_live - g_closing < g_cap)
        return 1;
    for (int i = 0; i < g_cap; i++)
        if (closable(state_of(i)))
            return 1;
    return 0;
}

int conns_room(void)
{
    pthread_mutex_lock(&g_mx);
    int room = room_locked();
    pthread_mutex_unlock(&g_mx);
    return room;
}

int conns_wait_begin(void)
{
    pthread_mutex_lock(&g_mx);
    int room = room_locked();
    if (!room)
        g_waiters++;
    pthread_mutex_unlock(&g_mx);
    return room;
}

// With g_mx held: one waiter fewer. The wake-up is only ever written
// under the lock while someone waits, so emptying it here, as the last
// waiter leaves, leaves nothing behind: a write that came between the
// waiter's look and this would otherwise stay readable, and a loop that
// watches the descriptor with room to spare would never sleep again.
static void unwait_locked(void)
{
    if (g_waiters > 0)
        g_waiters--;
    if (g_waiters == 0) {
        uint64_t v;
        ssize_t n = read(g_wake_fd, &v, sizeof v);
        (void)n;
    }
}

void conns_wait_end(void)
{
    pthread_mutex_lock(&g_mx);
    unwait_locked();
    pthread_mutex_unlock(&g_mx);
}

int conns_wake_fd(void)
{
    return g_wake_fd;
}

// With g_mx held: the closable slot that has waited longest is shut down;
// its thread wakes, sees it was chosen and ends. 1 when one was, 0 when
// none is closable, -1 when the one chosen began an exchange just now.
static int close_oldest_locked(void)
{
    int pick = -1;
    int64_t oldest = 0;
    for (int i = 0; i < g_cap; i++) {
        if (!closable(state_of(i)))
            continue;
        int64_t since = __atomic_load_n(&g_slot[i].since, __ATOMIC_RELAXED);
        if (pick < 0 || since < oldest) {
            pick = i;
            oldest = since;
        }
    }
    if (pick < 0)
        return 0;
    int expect = state_of(pick);
    if (!closable(expect) || !__atomic_compare_exchange_n(&g_slot[pick].state, &expect, CONN_CLOSING, 0,
                                                          __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return -1;
    g_closing++;
    if (g_slot[pick].fd >= 0)
        shutdown(g_slot[pick].fd, SHUT_RDWR);
    return 1;
}

// With g_mx held: live connections from addr, those ending left out. A
// client that closes as soon as it has its answer connects again before
// the thread of the last one has finished closing; behind one address
// (many users behind a NAT) that must not count twice.
static int count_addr_locked(uint32_t addr)
{
    int n = 0;
    for (int i = 0; i < g_cap; i++) {
        int st = state_of(i);
        if (st != CONN_FREE && st != CONN_CLOSING && !g_slot[i].ending && g_slot[i].addr == addr)
            n++;
    }
    return n;
}

int conns_take(int fd, uint32_t addr, int per_client, int wait_ms)
{
    pthread_mutex_lock(&g_mx);
    if (per_client > 0 && count_addr_locked(addr) >= per_client) {
        pthread_mutex_unlock(&g_mx);
        return CONNS_OVER_CLIENT;
    }
    int64_t give_up = mono_ms() + wait_ms;
    while (g_live >= g_cap) {
        // A slot already closing makes the room; otherwise the longest
        // waiting closable one is closed. The loop sleeps only while room
        // is on its way, or while every slot is in an exchange: then the
        // first exchange to end, or the first slot to free, wakes it.
        if (g_live - g_closing >= g_cap && close_oldest_locked() < 0)
            continue;
        int64_t left = give_up - mono_ms();
        if (left <= 0)
            break;
        g_waiters++;
        pthread_mutex_unlock(&g_mx);
        struct pollfd w = {g_wake_fd, POLLIN, 0};
        poll(&w, 1, (int)left);
        pthread_mutex_lock(&g_mx);
        unwait_locked();
    }
    int i = -1;
    if (g_live < g_cap)
        for (i = 0; i < g_cap && state_of(i) != CONN_FREE; i++)
            ;
    if (i < 0 || i >= g_cap) {
        pthread_mutex_unlock(&g_mx);
        return CONNS_FULL;
    }
    g_slot[i].fd = fd;
    g_slot[i].addr = addr;
    g_slot[i].ending = 0;
    __atomic_store_n(&g_slot[i].since, mono_ms(), __ATOMIC_RELAXED);
    __atomic_store_n(&g_slot[i].state, CONN_HEAD, __ATOMIC_RELEASE);
    g_live++;
    pthread_mutex_unlock(&g_mx);
    return i;
}

void conns_untake(int i)
{
    conns_release(i);
}

int conns_fd(int i)
{
    pthread_mutex_lock(&g_mx);
    int fd = g_slot[i].fd;
    pthread_mutex_unlock(&g_mx);
    return fd;
}

int64_t conns_since(int i)
{
    return __atomic_load_n(&g_slot[i].since, __ATOMIC_RELAXED);
}

int conns_move(int i, int from, int to)
{
    if (i < 0)
        return 1;
    Slot *s = &g_slot[i];
    if (to == CONN_IDLE)
        __atomic_store_n(&s->since, mono_ms(), __ATOMIC_RELAXED);
    int expect = from;
    if (!__atomic_compare_exchange_n(&s->state, &expect, to, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return 0;
    // An idle slot is one the loop may close for a newcomer: a loop that
    // found every slot in an exchange is told.
    if (to == CONN_IDLE) {
        pthread_mutex_lock(&g_mx);
        wake_locked();
        pthread_mutex_unlock(&g_mx);
    }
    return 1;
}

void conns_ending(int i)
{
    if (i < 0)
        return;
    pthread_mutex_lock(&g_mx);
    g_slot[i].ending = 1;
    pthread_mutex_unlock(&g_mx);
}

int conns_release(int i)
{
    pthread_mutex_lock(&g_mx);
    Slot *s = &g_slot[i];
    if (state_of(i) == CONN_CLOSING)
        g_closing--;
    s->fd = -1;
    __atomic_store_n(&s->state, CONN_FREE, __ATOMIC_RELEASE);
    g_live--;
    int left = g_live;
    wake_locked();
    pthread_mutex_unlock(&g_mx);
    return left;
}

int conns_shed(void)
{
    pthread_mutex_lock(&g_mx);
    // -1: the one chosen began an exchange just now; look again.
    while (close_oldest_locked() != 0) {
    }
    int live = g_live;
    g_waiters++;
    pthread_mutex_unlock(&g_mx);
    return live;
}

void conns_counts(ConnCounts *c)
{
    for (int k = 0; k < CONN_STATES; k++)
        c->n[k] = 0;
    pthread_mutex_lock(&g_mx);
    c->cap = g_cap;
    for (int i = 0; i < g_cap; i++)
        c->n[state_of(i)]++;
    pthread_mutex_unlock(&g_mx);
}
