// Front door: the unit's own pages on its port, everything else to the
// application.
#pragma once

struct RouteRow;

void frontdoor_main(void);                         // serves BRINDLET_PORT (80) until the stop
// 1 when a Host value (null: none) may reach the unit's own pages: an IP literal, unit, unit.local or a listed name.
int front_host_ok(const char *host, const char *unit, const char *listed);
// The front door's route for a method and path; null when no row allows the method (501).
const RouteRow *front_route(const char *method, const char *path);
