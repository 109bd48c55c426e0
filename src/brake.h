// The brake on guessing the settings password (a wrong-password delay and
// lockout): waits after wrong passwords, per client address, in a bounded
// table; each try reserved before its check, at most two checks at once.
// Returns: seconds still to wait, 0 for none; counts as numbers.
#pragma once

// How a try ended, as guard_password_ok says it: wrong, right, or not
// judged (out of descriptors or memory).
enum { BRAKE_WRONG = 0, BRAKE_RIGHT = 1, BRAKE_UNJUDGED = -1 };
enum { BRAKE_CHECKS_FULL = -1 };                   // brake_try's *ticket when refused for others' checks

int brake_wait(const char *addr);                  // seconds addr (or, with no slot to take, the shared slot) must still wait, 0 if none
// Reserves one try for addr before its password is judged, waiting in
// line (up to 10 s) while two checks of any addresses run: 0 with the try
// charged as a wrong one (to the shared slot if no slot can be had) and
// *ticket set, else the seconds addr must still wait (1 while another of
// its tries is judged or in line; 1 with *ticket BRAKE_CHECKS_FULL when
// no check came free in time). Settle every ticket.
int brake_try(const char *addr, int *ticket);
void brake_settle(const char *addr, int ticket, int outcome); // ends a try; right gives its charge back (addr starts afresh), unjudged as if never made
int brake_waiting(void);                           // addresses that must wait now (the shared slot counts as one)
