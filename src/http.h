// The HTTP server: the listener with its connection cap, one thread per
// connection reading requests in turn, and the memory a quiet connection
// gives back.
#pragma once
#include "exchange.h"
#include "route.h"

extern RouteHandler g_handler;                     // answers each exchange; its fate decides the connection's
extern int g_recv_timeout_s;                       // idle limit of a client connection, 300 s
extern int g_head_timeout_ms;                      // a request head must be whole this long after it began, 30 s

int http_port(void);                               // BRINDLET_PORT, 80 when unset or not a port (logged)
void http_serve(int port, RouteHandler handler);   // serves until the stop, then lets exchanges end (10 s at most) and returns; exits 1 if it cannot listen
void *conn_thread(void *arg);                      // serves one accepted socket (fd in arg), then closes it
// The listener's connections by state, read without a lock (each a moment's count); returns the cap, 0 before serving.
