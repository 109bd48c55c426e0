// What a monitoring system reads: the /metrics text of either role in the
// Prometheus text format, and the router's list of units to scrape.
// Returns: the connection's fate (ExFate) for a handler; a text's length, -1 when it did not fit.
#pragma once
#include <cstddef>

struct Exchange;

enum { MONITOR_TEXT_CAP = 8192 };                  // the longest /metrics text of either role

// The front door's metrics into buf: their length, or -1 when they did not fit (nothing to send).
int monitor_front_text(char *buf, size_t cap);
// The router's metrics into buf: their length, or -1 when they did not fit.
int monitor_router_text(char *buf, size_t cap);
int monitor_front(Exchange *x);                    // GET /metrics on the front door
int monitor_router(Exchange *x);                   // GET /metrics on the router site
int monitor_targets(Exchange *x);                  // GET /prometheus-targets: the leased units as scrape targets
