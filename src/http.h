// The HTTP server: the listener with its connection cap, one thread per
// connection reading requests in turn, and the memory a quiet connection
// gives back.
// Returns: a port number; serving returns once shutdown is over.
#pragma once
#include <cstdint>

#include "exchange.h"
#include "route.h"

// What a role keeps beside a client connection (the front door: the
// application connection it kept for the next request), told by the
// server; a member left null is not called.
struct HttpConnHooks {
    void (*bound)(int max);                        // once, before serving: connections the role may hold beyond the server's reserve
    int64_t (*idle_due)(int64_t now);              // while waiting for a request: mono_ms the kept resource is due to close (closed once past), 0 for none
    void (*conn_end)(void);                        // the connection ends: the kept resource closes at once
};

extern RouteHandler g_handler;                     // answers each exchange; its fate decides the connection's
extern int g_recv_timeout_s;                       // idle limit of a client connection, 300 s
extern int g_head_timeout_ms;                      // a request head must be whole this long after it began, 30 s

int http_port(void);                               // BRINDLET_PORT, 80 when unset or not a port (logged)
void http_hooks(const HttpConnHooks *hooks);       // the role's hooks, before http_serve (null: none)
void http_serve(int port, RouteHandler handler);   // serves until shutdown, then lets exchanges end (10 s at most) and returns; exits 1 if it cannot listen
void *conn_thread(void *arg);                      // serves one accepted socket (fd in arg), then closes it
// The listener's connections by state, read without a lock (each a moment's count); returns the cap, 0 before serving.
