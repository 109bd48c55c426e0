// Login tokens: the net_tok cookie a right password earns, kept in a
// fixed table of 128, lapsing after half an hour idle or twelve hours.
// Returns: yes/no as 1/0.
#pragma once
#include <cstddef>

struct Request;

int tok_grant(char *cookie, size_t size, int factory); // 1 with the Set-Cookie value of a new token, else 0
int tok_ok(const Request *q);                      // 1 when the Cookie header carries a live net_tok; renews it
int tok_login(const Request *q, int *factory);     // as tok_ok; *factory 1 when a factory-password login earned it
int tok_forget(const Request *q);                  // 1 when a live net_tok of the Cookie header was forgotten
void tok_forget_all(void);                         // every login ends
const char *tok_clear_cookie(void);                // Set-Cookie value that makes a browser drop net_tok
