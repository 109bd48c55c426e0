// Front door: platform pages and the reverse proxy to the application.
#pragma once
#include "http.h"

void frontdoor_main(void);                         // serves port 80 forever
void frontdoor_handler(BufReader *r, Request *q);  // routes one request
void status_page(BufReader *r, Request *q);        // GET /status
void net_page(BufReader *r, Request *q);           // GET /network
void net_login(BufReader *r, Request *q);          // POST /network/login
void net_logout(BufReader *r, Request *q);         // POST /network/logout
void net_save(BufReader *r, Request *q);           // POST /network/save
void net_reboot(BufReader *r, Request *q);         // POST /network/reboot: 303 to the rebooting page
void net_rebooting(BufReader *r, Request *q);      // GET /network/rebooting, or 303 to /status when none is under way
void *reboot_thread(void *arg);                    // waits 1.5 s, then asks systemd to reboot
