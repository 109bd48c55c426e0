// Reverse proxy to the unit's application on 127.0.0.1:8090: one fresh
// application connection per request, bodies streamed both ways through
// a fixed window, upgraded connections tunnelled.
#pragma once
#include <cstdint>

#include "body.h"

struct BufReader;
struct Out;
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
void up_limit(int max);                            // application exchanges held at once; beyond, 503 "server busy"
// 1 when the application answers GET /healthz with 200, 0 when not, -1 when no descriptor was left to ask.
int up_healthy(void);
int up_no_fd(int err);                             // 1 when errno err means descriptors ran out
// 1 when a final head (or a 101) was read; 0 when none can be relayed (up->err EPROTO for a malformed one, 0 at its end).
int up_read_head(BufReader *up, UpHead *head);
// The answer's framing for body_start: its BodyKind, with *length set for BODY_LENGTH.
int up_body_kind(const UpHead *head, uint64_t *length);
// A Cookie value without its net_tok pieces onto o, the others in their order and bytes; 0 (nothing added) if none is left.
int up_cookie(const char *value, Out *o);
