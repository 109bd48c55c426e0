// Configuration paths and the settings file.
#pragma once
#include <cstddef>
#include <sys/types.h>

extern char CONFIG_PATH[512];
extern char LEASE_PATH[512];
extern char PASSWORD_PATH[512];                    // the stored record of a password set on the page
extern const char NETNS_NAME[];                    // the router's network namespace
extern const char NETNS_PATH[];                    // where that namespace is pinned while the router runs

void config_paths_init(void);                      // choose and create the config folder (0700), fill the paths
int config_dhcp_enabled(void);                     // 1 when the settings file enables the DHCP router
int config_save_dhcp(int enabled);                 // 0 when the new file is in place, else -1 (the old one stays)
// 0 once path holds text (mode), flushed before it replaced the old file (a
// failed flush of the folder after that is logged); -1 with the old text in place.
int config_write_atomic(const char *path, const char *text, size_t len, mode_t mode);
