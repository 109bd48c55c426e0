// Guards of the settings pages: the same-site rule for their POSTs and
// the per-address brake on password guessing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "http.h"

int64_t guard_clock(void);                         // monotonic seconds, plus the test skew when one is set
int guard_same_site(const Request *q);             // 1 unless Origin (else Referer) names another host than Host
int guard_peer(int fd, char *out, size_t cap);     // 0 with the peer's address as text, -1 (out "?") if unknown
int guard_wait(const char *addr);                  // seconds addr must still wait before a password, 0 if none
int guard_failed(const char *addr);                // counts a wrong password; the wait it starts, or 0
void guard_passed(const char *addr);               // a right password: addr starts afresh
