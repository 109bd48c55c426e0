// The DHCP server supervisor: dnsmasq kept running on the router device.
// Returns: yes/no as 1/0.
#pragma once

void dhcp_start(void);                             // starts the supervisor thread; the server runs from then on
void dhcp_stop(void);                              // ends the supervisor and stops the server, 5 s at most
int dhcp_serving(void);                            // 1 from the server's pid file naming it until the supervisor reaps it
const char *dhcp_pid_path(void);                   // where the server writes its pid (set by dhcp_start)
