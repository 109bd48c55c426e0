// Front door: platform pages and the reverse proxy to the application.
#pragma once
#include <cstdint>
#include "http.h"

enum { UP_MAX_HDR = 64, UP_HDR_BUF = 32768 };

// Head of the application's answer.
struct UpHead {
    int32_t status;
    int32_t nhdr;
    char *hdr_name[UP_MAX_HDR];
    char *hdr_value[UP_MAX_HDR];
    char hdr_buf[UP_HDR_BUF];
};

void frontdoor_main(void);                         // serves port 80 forever
void frontdoor_handler(BufReader *r, Request *q);  // routes one request
void proxy(BufReader *r, Request *q);              // relays one request to 127.0.0.1:8090
int up_read_head(BufReader *up, UpHead *head);     // 1 when a final head was read
int up_read_body(BufReader *up, UpHead *head, StrBuf *body); // 0 with the decoded body appended, -1 on failure
void status_page(BufReader *r, Request *q);        // GET /status
void net_page(BufReader *r, Request *q);           // GET /network
void net_login(BufReader *r, Request *q);          // POST /network/login
void net_logout(BufReader *r, Request *q);         // POST /network/logout
void net_save(BufReader *r, Request *q);           // POST /network/save
void net_reboot(BufReader *r, Request *q);         // POST /network/reboot: 303 to the rebooting page
void net_rebooting(BufReader *r, Request *q);      // GET /network/rebooting, or 303 to /status when none is under way
void *reboot_thread(void *arg);                    // waits 1.5 s, then asks systemd to reboot
