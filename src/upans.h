// The application's answer: its head read and checked, its body relayed
// to the client in the client's framing.
// Returns: yes/no as 1/0; a length, 0 when it could not be made; an UpCause.
#pragma once
#include <cstddef>
#include <cstdint>

#include "body.h"

struct BufReader;
struct Exchange;
struct Request;

enum { UP_MAX_HDR = 64, UP_HDR_BUF = 32768, RELAY_WINDOW = 65536, UP_OUT_EXTRA = 1024 };

// Head of the application's answer.
struct UpHead {
    int32_t status;
    int32_t nhdr;
    int http10;                                    // 1 for an HTTP/1.0 answer
    int close;                                     // 1 when the application ends the connection after it
    int live;                                      // 1 for an event stream or an answer asking not to be held back
    char *hdr_name[UP_MAX_HDR];
    char *hdr_value[UP_MAX_HDR];
    char hdr_buf[UP_HDR_BUF];
    Framing framing;                               // what its framing headers say, stored or not
};

// What relaying one answer works with: the application's reader and
// head, and fixed buffers whatever the body's size.
struct UpAnswer {
    BufReader *up;
    UpHead *head;
    int sent;                                      // how the request went (SendResult)
    int reuse;                                     // set to 1 when the connection may carry the client's next request
    BodyFrame frame;
    char *win;                                     // body pieces: the request's window, free once it went
    size_t win_cap;
    char out[UP_HDR_BUF + UP_OUT_EXTRA];           // the relayed head
};

// 1 when a final head (or a 101) was read; 0 when none can be relayed (up->err EPROTO for a malformed one, 0 at its end).
int upans_read_head(BufReader *up, UpHead *head);
// The answer's framing for body_start: its BodyKind, with *length set for BODY_LENGTH, -1 when it cannot be relayed.
int upans_body_kind(const UpHead *head, uint64_t *length);
// Relays the answer whose head was read: APP_OK (a client gone mid-way closes its connection) or the
// AppFailure that failed it (x->status says whether part went out). a->reuse says whether the connection,
// its answer read whole and nothing after it, may carry the same client's next request.
int upans_relay(Exchange *x, UpAnswer *a);
// 1 when nothing forbids the application connection to carry the same client's next request: what the
// request says (head null, before it is sent), or the request and the answer's head once it went (sent a SendResult).
int upans_reusable(const Exchange *x, const UpHead *head, int sent);
size_t upans_switch_head(const UpHead *head, char *out, size_t cap); // the head of a 101 for the client: its length, 0 when cut (logged)
