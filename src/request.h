// The request a connection's bytes form: its line and head parsed and
// checked, its header table, and its body read through the framing rules.
// Returns: yes/no as 1/0; a byte or field count, -1 when the body failed or was refused (q->reject or q->body.fail set).
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "body.h"
#include "reader.h"

struct KeyValue;

enum {
    REQ_MAX_HDR = 64,
    REQ_HDR_BUF = 32768,
    REQ_LINE_CAP = 8300,
    REQ_HOST_CAP = 300,                            // an absolute form's host and port
};

struct Request {
    int nhdr;
    int wants_keep;                                // 1 when the client asked to keep the connection (its version's rule)
    int body_read;
    int http10;                                    // 1 for an HTTP/1.0 request
    int upgrade;                                   // 1 for a GET asking to become a WebSocket
    int expect_continue;                           // client waits for "100 Continue" before its body
    int reject;                                    // status to answer when the request cannot be served
    int64_t content_length;                        // -1 without a Content-Length header
    BodyFrame body;                                // the body's framing and what is left of it
    void *scratch;                                 // a handler's work memory kept between requests (malloc'd),
                                                   // freed by the connection when it goes quiet or ends
    char method[16];
    char *hdr_name[REQ_MAX_HDR];
    char *hdr_value[REQ_MAX_HDR];
    char target[8192];
    char path[8192];
    char query[4096];
    char hdr_buf[REQ_HDR_BUF];
};

// 1 when a request line and head were read; 0 ends the connection, answered with q->reject unless 0.
int req_parse(BufReader *r, Request *q);
const char *req_header(const Request *q, const char *name); // first header value by case-blind name, or null
// As req_header, over any table of n names and values.
const char *req_header_find(char *const *names, char *const *values, int n, const char *name);
int req_header_name_ok(const char *name);          // 1 when name is a non-empty token, nothing else
// Splits the line "name: value" into buf at *used; 1 when it fit.
int req_header_pack(char *line, char *buf, size_t cap, size_t *used, char **name, char **value);
void req_host(const Request *q, char *out, size_t cap); // Host without port, lower-case, no ".local"
int req_wants_json(const Request *q);              // 1 when Accept names application/json
// Body into dst: bytes stored, or -1 (a body longer than cap-1 sets reject 413); dst null discards it.
int req_read_body(BufReader *r, Request *q, char *dst, size_t cap);
// Next decoded body bytes, sending "100 Continue" first when asked: count, 0 at the end, -1 (reject set).
ssize_t req_body_next(BufReader *r, Request *q, void *dst, size_t cap);
// Body as form fields into kv: their count, or -1 (the body failed or was refused: reject or body.fail set).
int req_read_form(BufReader *r, Request *q, char *buf, size_t cap, KeyValue *kv, int max);
