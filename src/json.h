// The reader of a unit's JSON status answer: strict about the grammar,
// so that a cut or garbled answer counts as no answer; the facts the
// router shows are read, every other member read past.
// Returns: yes/no as 1/0.
#pragma once
#include <cstddef>
#include <cstdint>

enum { UNITS_NAME_CAP = 64, UNITS_LEASE_CAP = 64 };

// What a unit's status answer says; -1 where it said nothing usable.
struct UnitStatus {
    int answered;                                  // 1 when its front door gave a JSON status object
    int app_running;                               // "app_running": 1, 0, or -1
    int factory_password;                          // "factory_password": 1 while the factory password is in force, 0, or -1
    int64_t uptime_s;                              // "uptime_seconds": seconds, or -1
    char name[UNITS_NAME_CAP];                      // "name": "" when absent
    char lease[UNITS_LEASE_CAP];                    // "lease": the leased address, "" when absent or null
    char lease_expires[UNITS_LEASE_CAP];            // "lease_expires", "" when absent or null
    int router_saved;                              // "router": {"saved"}: 1, 0, or -1
    int router_running;                            // "router": {"running"}: 1, 0, or -1
};

int json_status_parse(const char *text, size_t n, UnitStatus *out); // 1 when text[0..n) is one JSON object (blanks around it allowed): its members above into out, answered set
void json_status_blank(UnitStatus *st);            // a status that says nothing yet: every figure unknown
