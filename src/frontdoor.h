// Front door: the unit's own pages on its port, everything else to the
// application.
// Returns: a row, or null when no row allows the method.
#pragma once

struct RouteRow;

void frontdoor_main(void);                         // serves BRINDLET_PORT (80) until shutdown
// The front door's route for a method and path; null when no row allows the method (501).
const RouteRow *frontdoor_route(const char *method, const char *path);
