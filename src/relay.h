// Reverse proxy to the unit's application on 127.0.0.1:8090: one fresh
// application connection per request, bodies streamed both ways through
// a fixed window, upgraded connections tunnelled.
#pragma once
#include <cstdint>

#include "body.h"

struct BufReader;
struct Request;

enum { UP_MAX_HDR = 64, UP_HDR_BUF = 32768, RELAY_WINDOW = 65536 };

// Head of the application's answer.
struct UpHead {
    int32_t status;
    int32_t nhdr;
    char *hdr_name[UP_MAX_HDR];
    char *hdr_value[UP_MAX_HDR];
    char hdr_buf[UP_HDR_BUF];
    Framing framing;                               // what its framing headers say, stored or not
};

void relay_init(void);                             // reads BRINDLET_APP_TIMEOUT (seconds, default 30); logs a bad value
void proxy(BufReader *r, Request *q);              // relays one request; answers 413/502/503/504 itself
int up_healthy(void);                              // 1 when the application answers GET /healthz with 200
// 1 when a final head (or a 101) was read; 0 when none can be relayed (up->err 0 for a malformed one).
int up_read_head(BufReader *up, UpHead *head);
// The answer's framing for body_start: its BodyKind, with *length set for BODY_LENGTH.
int up_body_kind(const UpHead *head, uint64_t *length);
