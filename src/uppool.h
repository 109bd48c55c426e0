// Connections to the unit's application on 127.0.0.1:8090: opened fresh,
// or taken from a small pool of idle ones that earlier answers left open.
//
// The pool is one table under one lock. A worker takes an idle connection
// (newest first) or gives one back; a watcher thread closes those the
// application ended and those idle too long. Every move is made under the
// lock in one step, so a connection is held by the pool or by one worker,
// never both; the watcher settles what it saw only for entries of the
// same generation, since a descriptor number may come back as another.
#pragma once

// Why an exchange with the application failed: each is answered and
// counted alike wherever it happens.
enum UpCause {
    UP_OK,
    UP_REFUSED,                                    // no connection could be made
    UP_TIMEOUT,                                    // no answer within the application's time-out
    UP_CLOSED,                                     // the connection ended before the answer did
    UP_FAULTY,                                     // an answer that cannot be passed on
};

void up_pool_init(void);                           // reads BRINDLET_APP_TIMEOUT and BRINDLET_APP_REUSE; logs a bad value
// A connection with its time-outs set: an idle pooled one when shared (*reused 1), else a fresh one; -1 with errno.
int up_open(int shared, int *reused);
void up_keep(int fd);                              // gives back a connection whose last answer allows reuse; closes it if not kept
int up_pool_idle(void);                            // idle connections held now
// 1 when the application answers GET /healthz with 200, 0 when not, -1 when no descriptor was left to ask.
int up_healthy(void);
int up_no_fd(int err);                             // 1 when errno err means descriptors ran out
