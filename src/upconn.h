// Connections to the unit's application on 127.0.0.1:8090: each opened
// fresh for one client connection and never handed to another (what the
// application leaves on one can only reach the client that caused it),
// the check before one is used again, and the health probe.
// Returns: yes/no as 1/0; a descriptor, -1 with errno.
#pragma once

enum { UP_IDLE_MS = 4000 };                        // a kept connection idle this long is closed

void upconn_init(void);                            // reads BRINDLET_APP_TIMEOUT and BRINDLET_APP_REUSE; logs a bad value
int upconn_reuse_on(void);                         // 0 when BRINDLET_APP_REUSE=0: every connection carries one request
int upconn_open(void);                             // a fresh connection with its time-outs set; -1 with errno
// 1 when the kept connection fd holds nothing to read and is open; else 0, counted and logged (the caller closes it).
int upconn_idle_clean(int fd);
// 1 when the application answers GET /healthz with 200, 0 when not, -1 when no descriptor was left to ask.
int upconn_healthy(void);
int upconn_no_fd(int err);                         // 1 when errno err means descriptors ran out
