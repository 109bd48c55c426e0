// Router role: namespace bring-up, DHCP supervisor and the status site.
#pragma once
#include <atomic>
#include <cstddef>
#include "http.h"

extern std::atomic<int> g_dnsmasq_pid;             // running DHCP server, -1 when none

void router_main(void);                            // never returns; exits 1 when bring-up fails
int router_mac(const char *parent_mac, char *out, size_t size); // 0 with the derived MAC, -1 if unparsable
void *dnsmasq_supervisor(void *arg);               // runs the DHCP server forever, 5 s between runs
void router_handler(BufReader *r, Request *q);     // the router site and unit redirect
