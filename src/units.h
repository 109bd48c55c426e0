// The units behind the router's leases: each leased address's JSON
// status (asked by unitask), the answers kept a few seconds so that many
// open pages cost one round of asks; their order by name; this unit's
// own lease asked of the router.
// Returns: counts of rows; yes/no as 1/0.
#pragma once
#include <cstddef>
#include <cstdint>

#include "json.h"
#include "tables.h"

// The router's address on the machine network, where every unit asks.
static const char UNITS_ROUTER_IP[] = "192.168.128.1";

struct UnitRow {
    char ip[64];
    char mac[64];
    UnitStatus st;
};

// One row per lease, in lease order; answers older than a few seconds
// are asked again first (at most about 2 s). Returns the rows filled.
int units_look(const Lease *leases, int n, UnitRow *out);
// The lease the router holds for mac, asked from its JSON (GET /lease)
// with a 0.5 s time-out, the answer kept 10 s: 1 with out->lease set (""
// when the router holds none), 0 when the router did not answer.
int units_router_lease(const char *mac, UnitStatus *out);
// Rows by unit name (case-blind), then address; units that did not
// answer come last. A technician looks a unit up by its name.
void units_sort(UnitRow *rows, int n);
int units_name_count(const UnitRow *rows, int n, const char *name); // answered rows carrying this name (case-blind)
