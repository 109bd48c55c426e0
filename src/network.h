// The password-gated network settings pages and the reboot.
// Returns: the connection's fate (ExFate) for every handler.
#pragma once

struct Exchange;

int net_page(Exchange *x);                         // GET /network
int net_login(Exchange *x);                        // POST /network/login
int net_logout(Exchange *x);                       // POST /network/logout
int net_save(Exchange *x);                         // POST /network/save
int net_reboot(Exchange *x);                       // POST /network/reboot: 303 to the rebooting page
int net_rebooting(Exchange *x);                    // GET /network/rebooting (under way or failed), or 303 to /status when none was asked
int net_reboot_state(Exchange *x);                 // GET /network/reboot-state: this boot's identity and the reboot's state as JSON
int net_password(Exchange *x);                     // POST /network/password: change the password, end every other login
