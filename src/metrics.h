// What the daemon counts for monitoring: counters and gauges as plain
// atomics, each bumped with one call where its event happens, read as one
// snapshot by the /metrics page. Nothing here locks, allocates or does I/O,
// so any thread may count at any moment at the cost of one atomic add.
// Counters only grow while the process runs.
// Returns: nothing for a count; a read gives the value asked (a gauge -1 before any); success as 0/-1.
#pragma once
#include <cstdint>

#include "appfail.h"

// Which kind of page a request was routed to.
enum MetricsRoute { ROUTE_OWN, ROUTE_SETTINGS, ROUTE_PROXY, ROUTE_COUNT };

// Why a connection or a request was turned away.
enum MetricsRefusal {
    REFUSED_CONN_CAP,                              // no connection slot could be made free
    REFUSED_CLIENT_SHARE,                          // over the per-client share of connections
    REFUSED_APP_SHARE,                             // application exchanges at their share of the cap
    REFUSED_HEAD_DEADLINE,                         // no whole request head by its deadline
    REFUSED_BODY_PACE,                             // a request body fell behind its pace
    REFUSED_HOST,                                  // the Host rule of the unit's own pages
    REFUSED_DESCRIPTORS,                           // out of file descriptors
    REFUSED_THREADS,                               // no thread could be started for a connection
    REFUSED_COUNT
};

enum { METRICS_CLASSES = 5 };                      // status classes 1xx to 5xx

// One consistent-enough copy of every figure: each read atomically.
struct MetricsSnapshot {
    uint64_t requests[ROUTE_COUNT][METRICS_CLASSES];
    uint64_t refused[REFUSED_COUNT];
    uint64_t app_failures[APP_FAILURE_COUNT];      // by AppFailure; APP_STRAY: kept connections found not clean
    uint64_t login_failures;
    int app_up;                                    // the health probe's last answer: 1, 0, or -1 before any
    uint64_t dnsmasq_starts;
    uint64_t dnsmasq_exits;
    uint64_t unit_rounds;
    uint64_t unit_round_ms;                        // summed time of those rounds
    int units_answering;                           // units whose front door answered, as last looked up; -1 before
};

void metrics_count_request(int route, int status); // an answered request; a status outside 100-599 is not counted
void metrics_count_refused(int reason);            // one refusal (MetricsRefusal)
void metrics_count_app_failure(int cause);         // one application failure (AppFailure; APP_OK is none)
void metrics_count_login_failure(void);            // one wrong password
void metrics_app_answer(int up);                   // the health probe answered: 1 healthy, 0 not
// 1 when the probe's last answer is older than max_age_ms and this caller is the one to ask again.
int metrics_app_probe_due(int64_t max_age_ms);
int metrics_app_up(void);                          // the probe's last answer: 1, 0, or -1 before any
void metrics_count_dnsmasq_start(void);            // the DHCP server was started
void metrics_count_dnsmasq_exit(void);             // the DHCP server ended
void metrics_count_unit_round(int64_t ms);         // one round of status asks took ms
void metrics_units_answering(int n);               // units answering as last looked up
void metrics_read(MetricsSnapshot *out);           // copies every figure
const char *metrics_route_name(int route);         // label value of a MetricsRoute
const char *metrics_refusal_name(int reason);      // label value of a MetricsRefusal
const char *metrics_app_failure_name(int cause);   // label value of an AppFailure, "" for one counted apart
