// System readers: uptime, the boot's identity, the wall clock, an interface's MAC address and addresses.
// Returns: success as 0/-1 (errno set); texts are "?" when unknown.
#pragma once
#include <cstddef>

enum { IFACE_ADDRS_MAX = 64, IFACE_ADDR_TEXT = 56 };   // a unit with many addresses is still shown whole

// An interface as the kernel lists it, read by the daemon itself.
struct IfaceAddrs {
    int present;                                   // 1 when the interface exists
    int up;                                        // 1 when up with carrier
    int n;                                         // addresses kept, at most IFACE_ADDRS_MAX
    char addr[IFACE_ADDRS_MAX][IFACE_ADDR_TEXT];   // "address/prefix", IPv4 and IPv6, in the kernel's order
};

void fmt_uptime(char *buf, size_t size);           // "Nd HH:MM" since boot, or "?"
void utc_now(char *buf, size_t size);              // "YYYY-MM-DD HH:MM:SS UTC"
long uptime_secs(void);                            // whole seconds since boot, or -1
void utc_iso(char *buf, size_t size);              // "YYYY-MM-DDTHH:MM:SSZ"
char *iface_mac(const char *ifname, char *out, size_t size); // kernel's MAC text or "?"; returns out
int iface_addrs(const char *ifname, IfaceAddrs *out); // 0 with out filled (present 0: no such interface); -1 (errno) when the kernel cannot be asked
int boot_id(char *out, size_t size);               // 0 with this boot's identity (lower-case hex) in out, -1 (out "") if unknown
