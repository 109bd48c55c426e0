// The DHCP lease file and the kernel's ARP table, read into fixed records,
// and a liveness probe of one address through ARP.
// Returns: yes/no as 1/0; record counts, 0 when none.
#pragma once
#include <cstddef>

struct Lease {
    char ip[64];
    char mac[64];
    char hostname[128];
    char expires[64];
};

struct ArpEntry {
    char ip[64];
    char mac[64];
    char dev[32];
    char state[8];
};

int parse_leases(char *text, Lease *out, int max);  // lease-file text (cut in place) into records; count
int parse_arp(char *text, ArpEntry *out, int max);  // /proc/net/arp text (cut in place) into records; count
int read_leases(const char *path, Lease *out, int max); // records from a lease file; 0 when none
int read_arp(ArpEntry *out, int max);              // records from /proc/net/arp; 0 when none
// Index of the first lease with this ip and this MAC (case-blind); a null one matches any. -1 if none.
int lease_find(const Lease *rows, int n, const char *ip, const char *mac);
int lease_ip_of(const char *path, const char *mac, char *out, size_t cap); // 1 and the address when mac holds a lease
int probe_alive(const char *ip);                   // 1 when ip shows a completed ARP entry within ~2.4 s
