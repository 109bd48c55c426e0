// The router status site: ARP and lease tables, the liveness check, and
// the redirect from a unit's name to its leased address.
#pragma once

struct Exchange;
struct RouteRow;

int site_handler(Exchange *x);                     // every request the router's port receives
// The site's route for a method and path; null when no row allows the method (501).
const RouteRow *site_route(const char *method, const char *path);
