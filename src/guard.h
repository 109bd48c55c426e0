// Who may change the unit's settings: the password in force, logins and
// changes in order, and the client's address.
// Returns: 0 on success, -1 on failure; yes/no as 1/0.
#pragma once
#include <cstddef>

int guard_peer(int fd, char *out, size_t cap);     // 0 with the peer's address as text, -1 (out "?") if unknown
int guard_password_ok(const char *given);          // 1 when given is the settings password, else 0 (always while the record is unreadable); -1 out of descriptors or memory
int guard_factory_password(void);                  // 1 while the factory value is in force: no record, no other service value
int guard_factory_value(const char *given);        // 1 when given is the factory value, which every unit shares
void guard_start(void);                            // says once in the log when the service's variable holds the factory value
int guard_password_unreadable(void);               // 1 when a stored record exists but cannot be read or is damaged (logged once)
int guard_password_by_service(void);               // 1 when the service sets a password other than the factory value (variable or net-password credential)
int guard_password_set(const char *password);      // 0 once password's record durably replaced the old one; 1 in force but not confirmed durable; -1 (old in force) else
void guard_order_enter(int change);                // a check and its login (0, many at once) or a change (1, alone) in order
void guard_order_leave(void);                      // ends guard_order_enter
