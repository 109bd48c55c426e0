// The table of live connections: one slot per connection served from the
// listener, its state, and the wake-up of an accept loop waiting for room.
//
// States and who moves a slot between them:
//
//   FREE    --take-->          HEAD     accept loop: a client accepted, its thread about to start
//   HEAD    --untake-->        FREE     accept loop: the thread could not start
//   HEAD    --move-->          BUSY     connection's thread: a head arrived, an exchange begins
//   IDLE    --move-->          BUSY     connection's thread: the next head arrived
//   BUSY    --move-->          IDLE     connection's thread: the exchange is over   (wakes)
//   HEAD, IDLE --make room-->  CLOSING  accept loop: shut down so a newcomer gets the slot
//   any     --release-->       FREE     connection's thread, as it ends             (wakes)
//
// HEAD (waiting for a first head) and IDLE (between requests) are the
// closable states; a slot in an exchange (BUSY) is never closed for room.
// The thread and the accept loop both leave a closable state by
// compare-and-swap, so a slot chosen for closing never begins an exchange
// and one that has just begun is never chosen. Every move that can make
// room (BUSY -> IDLE, a release) wakes an accept loop that waits for it;
// the waiting flag and the states are read and set in one step under the
// table's lock, so no wake-up is lost between a look and a sleep, and the
// wake-up is emptied under that lock as the last waiter leaves, so none
// is left over to wake a loop that no longer waits. A slot whose
// connection serves no more requests (its close under way) no longer
// counts in its address's share.
// Returns: yes/no as 1/0; success as 0/-1; slot indexes from 0.
#pragma once
#include <cstdint>

enum ConnState {
    CONN_FREE,
    CONN_HEAD,                                     // accepted, its first head not yet read
    CONN_BUSY,                                     // in an exchange
    CONN_IDLE,                                     // between requests, or draining before its close
    CONN_CLOSING,                                  // shut down to make room; its thread is ending
    CONN_STATES
};

// A snapshot of the table, for metrics and tests.
struct ConnCounts {
    int cap;
    int n[CONN_STATES];                            // slots in each state
};

enum {
    CONNS_OVER_CLIENT = -1,                        // conns_take: the address holds its share already
    CONNS_FULL = -2,                               // conns_take: no slot came free in time
};

int conns_init(int cap);                           // an empty table of cap slots (replacing one made before, unused by then); 0, or -1 without memory
int conns_room(void);                              // 1 when a slot is free or one can be made free
int conns_wait_begin(void);                        // as conns_room; at 0 the loop is marked waiting for a wake-up
void conns_wait_end(void);                         // the loop no longer waits; the wake-up is consumed
int conns_wake_fd(void);                           // readable once a move made room for a waiting loop
// A slot for fd from addr, making room (the closable slot that waited
// longest) when the table is full and waiting up to wait_ms for it; its
// index, CONNS_OVER_CLIENT or CONNS_FULL. per_client 0: no share.
int conns_take(int fd, uint32_t addr, int per_client, int wait_ms);
void conns_untake(int i);                          // gives back a slot taken whose thread never started
int conns_fd(int i);                               // the descriptor slot i serves
int64_t conns_since(int i);                        // mono_ms slot i was taken, or last went idle
int conns_move(int i, int from, int to);           // 1 when slot i moved; 0 when it was closed for room meanwhile; 1 for i < 0
void conns_ending(int i);                          // slot i serves no more requests: out of its address's share (i < 0: none)
int conns_release(int i);                          // slot i ends, waking a waiting loop; the live count left
// After shutdown: every closable slot is shut down and the caller marked waiting (end with conns_wait_end); the live count.
int conns_shed(void);
void conns_counts(ConnCounts *c);                  // how many slots are in each state, and the cap
