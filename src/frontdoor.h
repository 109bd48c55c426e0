// Front door: the unit's own pages on its port, everything else to the
// application.
#pragma once

void frontdoor_main(void);                         // serves BRINDLET_PORT (80) forever
