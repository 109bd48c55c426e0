// HTTP service: listener, per-connection reader, request parsing,
// responses and login tokens.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include "body.h"
#include "util.h"

enum {
    BR_BUF = 16384,
    REQ_MAX_HDR = 64,
    REQ_HDR_BUF = 32768,
    REQ_LINE_CAP = 8300,
};

static const int64_t REQ_BODY_MAX = 134217728;     // largest request body taken, 128 MiB
static const char TEXT_PLAIN[] = "text/plain; charset=utf-8";

// Buffered reader over one connected socket; zero-filled with fd set is
// empty and receives once per fill, bounded by the socket's own time-out.
// The small fields stand first, so that a request touches few pages.
struct BufReader {
    int fd;
    int len;
    int pos;
    int err;                                       // errno of the last failed receive, 0 at end of stream
    int idle_ms;                                   // keep waiting through socket time-outs up to this silence
    int sent;                                      // 1 once an answer went out for the current request
    int64_t deadline;                              // mono_ms by which the current head must be whole, 0 for none
    char buf[BR_BUF];
};

struct Request {
    int nhdr;
    int keep_alive;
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

typedef void (*Handler)(BufReader *r, Request *q);

extern Handler g_handler;
extern int g_recv_timeout_s;                       // idle limit of a client connection, 300 s
extern int g_head_timeout_ms;                      // a request head must be whole this long after it began, 30 s

void http_serve(int port, Handler handler);        // never returns; exits 1 if it cannot listen
void *conn_thread(void *arg);                      // serves one accepted socket (fd in arg), then closes it
// 1 when a request line and head were read; 0 ends the connection, answered with q->reject unless 0.
int parse_request(BufReader *r, Request *q);
int br_fill(BufReader *r);                         // 1 when unread bytes are buffered, 0 at end/error/time-out (err says)
int br_line(BufReader *r, char *out, int cap);     // line length without its end, or -1
int br_line_raw(BufReader *r, char *out, int cap); // line up to LF, CR kept: length, -1 over-long, -2 stream ended
int br_read(BufReader *r, void *dst, size_t n);    // exactly n bytes (dst null: discard); 0 or -1
ssize_t br_some(BufReader *r, void *dst, size_t n); // up to n bytes; 0 at end of stream, -1 on error
const char *hdr(const Request *q, const char *name); // first header value by case-blind name, or null
// As hdr, over any table of n names and values.
const char *hdr_find(char *const *names, char *const *values, int n, const char *name);
// Splits the line "name: value" into buf at *used; 1 when it fit.
int hdr_pack(char *line, char *buf, size_t cap, size_t *used, char **name, char **value);
void req_host(const Request *q, char *out, size_t cap); // Host without port, lower-case, no ".local"
// Body into dst: bytes stored, or -1 (a body longer than cap-1 sets reject 413); dst null discards it.
int read_body(BufReader *r, Request *q, char *dst, size_t cap);
// Next decoded body bytes, sending "100 Continue" first when asked: count, 0 at the end, -1 (reject set).
ssize_t req_body_next(BufReader *r, Request *q, void *dst, size_t cap);
// Body as form fields into kv: their count, or -1 (keep_alive cleared).
int read_form(BufReader *r, Request *q, char *buf, size_t cap, KeyValue *kv, int max);

void resp(BufReader *r, int status, const char *content_type, const void *body, size_t body_len,
          const char *set_cookie, const char *location); // one complete response
// As resp, with extra header lines (each ending CR LF) before the blank line.
void resp_extra(BufReader *r, int status, const char *content_type, const void *body, size_t body_len,
                const char *set_cookie, const char *location, const char *extra);
void resp_page(BufReader *r, int status, StrBuf *page); // HTML response; frees page
const char *reason_phrase(int status);             // constant phrase, "" when unknown
void resp_unsupported(BufReader *r, Request *q);    // 501 naming the method; closes the connection
void resp_reject(BufReader *r, int status);         // short plain answer to a request that cannot be served
char *http_date_cached(char out[32]);               // this second's HTTP date (29 characters); returns out

int tok_grant(char *cookie, size_t size);          // 1 with the Set-Cookie value of a new token, else 0
int tok_ok(const Request *q);                      // 1 when the Cookie header carries a live net_tok; renews it
int tok_forget(const Request *q);                  // 1 when a live net_tok of the Cookie header was forgotten
const char *tok_clear_cookie(void);                // Set-Cookie value that makes a browser drop net_tok
