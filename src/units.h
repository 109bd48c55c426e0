// The units behind the router's leases: each leased address asked for
// its front door's JSON status, in parallel and with a bound, the answers
// kept a few seconds so that many open pages cost one round of asks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tables.h"

enum { UNIT_NAME_CAP = 64, UNIT_LEASE_CAP = 64 };

// The router's address on the machine network, where every unit asks.
static const char UNITS_ROUTER_IP[] = "192.168.128.1";

// What a unit's status answer says; -1 where it said nothing usable.
struct UnitStatus {
    int answered;                                  // 1 when its front door gave a JSON status object
    int app_running;                               // 1, 0, or -1
    int factory_password;                          // "factory_password": 1 while the factory password is in force, 0, or -1
    int64_t uptime_s;                              // seconds, or -1
    char name[UNIT_NAME_CAP];                      // "" when absent
    char lease[UNIT_LEASE_CAP];                    // "lease": the leased address, "" when absent or null
    char lease_expires[UNIT_LEASE_CAP];            // "lease_expires", "" when absent or null
    int router_saved;                              // "router": {"saved"}: 1, 0, or -1
    int router_running;                            // "router": {"running"}: 1, 0, or -1
};

struct UnitRow {
    char ip[64];
    char mac[64];
    UnitStatus st;
};

// 1 when text[0..n) is one JSON object (blanks around it allowed); its
// "name", "app_running", "factory_password", "uptime_seconds", "lease", "lease_expires" and
// "router" {"saved", "running"} go into out, answered set.
int unit_status_parse(const char *text, size_t n, UnitStatus *out);
// One row per lease, in lease order; answers older than a few seconds
// are asked again first (at most about 2 s). Returns the rows filled.
int units_look(const Lease *leases, int n, UnitRow *out);
uint64_t units_asked(void);                        // status asks sent since start
// The lease the router holds for mac, asked from its JSON (GET /lease)
// with a 0.5 s time-out, the answer kept 10 s: 1 with out->lease set (""
// when the router holds none), 0 when the router did not answer.
int units_router_lease(const char *mac, UnitStatus *out);
// Rows by unit name (case-blind), then address; units that did not
// answer come last. A technician looks a unit up by its name.
void units_sort(UnitRow *rows, int n);
int units_name_count(const UnitRow *rows, int n, const char *name); // answered rows carrying this name (case-blind)
