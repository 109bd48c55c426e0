// The DHCP server supervisor: dnsmasq kept running on the router device.
#pragma once

void dhcp_start(void);                             // starts the supervisor thread; the server runs from then on
int dhcp_serving(void);                            // 1 while a DHCP server process is alive
