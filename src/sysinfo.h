// System readers: uptime, the boot's identity, the wall clock and an interface's MAC address.
#pragma once
#include <cstddef>

void fmt_uptime(char *buf, size_t size);           // "Nd HH:MM" since boot, or "?"
void utc_now(char *buf, size_t size);              // "YYYY-MM-DD HH:MM:SS UTC"
long uptime_secs(void);                            // whole seconds since boot, or -1
void utc_iso(char *buf, size_t size);              // "YYYY-MM-DDTHH:MM:SSZ"
char *iface_mac(const char *ifname, char *out, size_t size); // kernel's MAC text or "?"; returns out
int boot_id(char *out, size_t size);               // 0 with this boot's identity (lower-case hex) in out, -1 (out "") if unknown
