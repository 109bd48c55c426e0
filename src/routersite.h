// The router status site: ARP and lease tables, the liveness check, and
// the redirect from a unit's name to its leased address.
#pragma once

struct BufReader;
struct Request;

void site_handler(BufReader *r, Request *q);       // every request the router's port receives
