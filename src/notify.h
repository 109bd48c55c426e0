// The daemon's word to its service manager, over the datagram socket
// named by NOTIFY_SOCKET: readiness, status lines, the watchdog's
// keep-alive and shutdown; and the shutdown request (SIGTERM, SIGINT) that
// the serving loops watch. Children get the signals unblocked again. Without NOTIFY_SOCKET every message is a no-op.
// Returns: yes/no as 1/0; success as 0/-1.
#pragma once

int notify_send(const char *state);                // one datagram ("READY=1\nSTATUS=..."); 0 sent or no manager, -1 failed
int notify_stop_init(void);                        // before any thread: SIGTERM/SIGINT blocked, then taken as shutdown; 0 or -1
void notify_stop_wake(int fd);                     // eventfd that gets 1 written when shutdown is asked (-1: none)
int notify_stopping(void);                         // 1 once shutdown was asked
void notify_beat(void);                            // the serving loop moved; a test stall setting may block it here
int notify_tick_ms(void);                          // longest wait allowed between beats, -1 when no watchdog is armed
void notify_watchdog_start(void);                  // WATCHDOG=1 while beats come; no-op without WATCHDOG_USEC
