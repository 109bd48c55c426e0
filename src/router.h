// Router role: the machine-network namespace with its macvlan device, the
// DHCP server and the router status site.
// Returns: success as 0/-1.
#pragma once
#include <cstddef>

void router_main(void);                            // serves (or idles) until shutdown, then takes the namespace down; exits 1 when bring-up fails
int router_mac(const char *parent_mac, char *out, size_t size); // 0 with the derived MAC, -1 if unparsable
