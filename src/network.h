// The password-gated network settings pages and the reboot.
#pragma once

struct BufReader;
struct Request;

void net_page(BufReader *r, Request *q);           // GET /network
void net_login(BufReader *r, Request *q);          // POST /network/login
void net_logout(BufReader *r, Request *q);         // POST /network/logout
void net_save(BufReader *r, Request *q);           // POST /network/save
void net_reboot(BufReader *r, Request *q);         // POST /network/reboot: 303 to the rebooting page
void net_rebooting(BufReader *r, Request *q);      // GET /network/rebooting (under way or failed), or 303 to /status when none was asked
void net_reboot_state(BufReader *r, Request *q);   // GET /network/reboot-state: this boot's identity and the reboot's state as JSON
void net_password(BufReader *r, Request *q);       // POST /network/password: change the password, end every other login
