// Front door: the unit's own pages on its port, everything else to the
// application.
#pragma once

void frontdoor_main(void);                         // serves BRINDLET_PORT (80) until the stop
// 1 when a Host value (null: none) may reach the unit's own pages: an IP literal, unit, unit.local or a listed name.
int front_host_ok(const char *host, const char *unit, const char *listed);
