// Configuration paths and the settings file.
// Returns: yes/no as 1/0; success as 0/-1.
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
int config_save_dhcp(int enabled);                 // as config_write_atomic, for the settings file
// 0 when path durably holds text (mode); CONFIG_UNCONFIRMED when it holds
// text but its folder could not be flushed (logged), so it may not outlive
// a power cut; -1 when path still holds the old text.
int config_write_atomic(const char *path, const char *text, size_t len, mode_t mode);
enum { CONFIG_UNCONFIRMED = 1 };
