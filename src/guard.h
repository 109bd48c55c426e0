// Who may change the unit's settings: the password, the per-address
// brake on guessing it, the login tokens it earns and the same-site rule
// for the settings forms.
#pragma once
#include <cstddef>
#include <cstdint>

struct Request;

int guard_same_site(const Request *q);             // 1 unless Origin (else Referer) names another host than Host
int guard_peer(int fd, char *out, size_t cap);     // 0 with the peer's address as text, -1 (out "?") if unknown
int guard_password_ok(const char *given);          // 1 when given is the settings password, else 0 (always while the record is unreadable); -1 out of descriptors or memory
int guard_factory_password(void);                  // 1 while the factory value is in force: no record, no other service value
int guard_factory_value(const char *given);        // 1 when given is the factory value, which every unit shares
void guard_start(void);                            // says once in the log when the service's variable holds the factory value
int guard_password_unreadable(void);               // 1 when a stored record exists but cannot be read or is damaged (logged once)
int guard_password_by_service(void);               // 1 when the service sets a password other than the factory value (variable or net-password credential)
int guard_password_set(const char *password);      // 0 once password's record durably replaced the old one; 1 in force but not confirmed durable; -1 (old in force) else
// How a try ended, as guard_password_ok says it: wrong, right, or not
// judged (out of descriptors or memory).
enum { GUARD_WRONG = 0, GUARD_RIGHT = 1, GUARD_UNJUDGED = -1 };
enum { GUARD_CHECKS_FULL = -1 };                   // guard_try's *ticket when refused for others' checks

int guard_wait(const char *addr);                  // seconds addr (or, with no slot to take, the shared slot) must still wait, 0 if none
// Reserves one try for addr before its password is judged, waiting in
// line (up to 10 s) while two checks of any addresses run: 0 with the try
// charged as a wrong one (to the shared slot if no slot can be had) and
// *ticket set, else the seconds addr must still wait (1 while another of
// its tries is judged or in line; 1 with *ticket GUARD_CHECKS_FULL when
// no check came free in time). Settle every ticket.
int guard_try(const char *addr, int *ticket);
void guard_settle(const char *addr, int ticket, int outcome); // ends a try; right gives its charge back (addr starts afresh), unjudged as if never made
void guard_hold(int change);                       // a check and its login (0, many at once) or a change (1, alone) in order
void guard_unhold(void);                           // ends guard_hold
int guard_braked(void);                            // addresses that must wait now (the shared slot counts as one)

int tok_grant(char *cookie, size_t size, int factory); // 1 with the Set-Cookie value of a new token, else 0
int tok_ok(const Request *q);                      // 1 when the Cookie header carries a live net_tok; renews it
int tok_login(const Request *q, int *factory);     // as tok_ok; *factory 1 when a factory-password login earned it
int tok_forget(const Request *q);                  // 1 when a live net_tok of the Cookie header was forgotten
void tok_forget_all(void);                         // every login ends
const char *tok_clear_cookie(void);                // Set-Cookie value that makes a browser drop net_tok
