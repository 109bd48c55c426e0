// The units' status asked over the machine network: one round of asks
// in parallel, each unit's front door asked for its JSON status.
// Returns: counts as unsigned numbers; nothing else returns a value.
#pragma once
#include <cstdint>

#include "json.h"

enum {
    UNITASK_PORT = 80,                             // a unit's front door
    UNITASK_ANSWER_CAP = 4096,                     // a status answer is a few hundred bytes
    UNITASK_REQUEST_CAP = 160,
};

void unitask_round(const char *const *ips, int n, UnitStatus *res); // asks ips (64 at once, 1 s each): res[i] ips[i]'s status, blank where none came
uint64_t unitask_sent(void);                       // status asks sent since start
