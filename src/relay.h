// Reverse proxy to the unit's application on 127.0.0.1:8090: the story of
// one exchange, from the client's request to the application's answer,
// over a fresh application connection or the one this client connection
// kept from its last request. A client connection is served by one thread
// from its start to its end, and the kept connection is that thread's own:
// it is never seen by another.
// Returns: the connection's fate (ExFate) for a handler; a time in mono_ms, 0 for none.
#pragma once
#include <cstdint>

struct Exchange;

void relay_init(void);                             // reads the application settings from the environment
int relay_request(Exchange *x);                    // relays one request; answers 413/502/503/504 itself
void relay_limit(int max);                         // application connections held at once (kept ones too); beyond, 503 "server busy"
// Closes this connection's kept application connection once now (mono_ms) is past its time; that time, 0 for none.
int64_t relay_idle_due(int64_t now);
void relay_idle_close(void);                       // closes it at once: the client connection ends
