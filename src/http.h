// HTTP service: listener, per-connection reader, request parsing,
// responses and login tokens.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include "util.h"

enum {
    BR_BUF = 16384,
    REQ_MAX_HDR = 64,
    REQ_HDR_BUF = 32768,
    REQ_LINE_CAP = 8300,
};

// Buffered reader over one connected socket; zero-filled with fd set is empty.
struct BufReader {
    int fd;
    char buf[BR_BUF];
    int len;
    int pos;
};

struct Request {
    char method[16];
    char target[8192];
    char path[8192];
    char query[4096];
    int nhdr;
    char *hdr_name[REQ_MAX_HDR];
    char *hdr_value[REQ_MAX_HDR];
    char hdr_buf[REQ_HDR_BUF];
    int64_t content_length;                       // -1 without a Content-Length header
    int keep_alive;
    int body_read;
};

typedef void (*Handler)(BufReader *r, Request *q);

extern Handler g_handler;
extern int g_recv_timeout_s;                       // idle limit of a client connection, 300 s

void http_serve(int port, Handler handler);        // never returns; exits 1 if it cannot listen
void *conn_thread(void *arg);                      // serves one accepted socket (fd in arg), then closes it
int parse_request(BufReader *r, Request *q);       // 1 when a request line and head were read
int br_fill(BufReader *r);                         // 1 when unread bytes are buffered, 0 at end/error/time-out
int br_line(BufReader *r, char *out, int cap);     // line length without its end, or -1
int br_read(BufReader *r, void *dst, size_t n);    // exactly n bytes (dst null: discard); 0 or -1
ssize_t br_some(BufReader *r, void *dst, size_t n); // up to n bytes; 0 at end of stream, -1 on error
const char *hdr(const Request *q, const char *name); // first header value by case-blind name, or null
// As hdr, over any table of n names and values.
const char *hdr_find(char *const *names, char *const *values, int n, const char *name);
// Splits the line "name: value" into buf at *used; 1 when it fit.
int hdr_pack(char *line, char *buf, size_t cap, size_t *used, char **name, char **value);
void req_host(const Request *q, char *out, size_t cap); // Host without port, lower-case, no ".local"
int read_body(BufReader *r, Request *q, char *dst, size_t cap); // bytes stored (rest dropped), or -1
// Body as form fields into kv: their count, or -1 (keep_alive cleared).
int read_form(BufReader *r, Request *q, char *buf, size_t cap, KeyValue *kv, int max);

void resp(BufReader *r, int status, const char *content_type, const void *body, size_t body_len,
          const char *set_cookie, const char *location); // one complete response
void resp_page(BufReader *r, int status, StrBuf *page); // HTML response; frees page
const char *reason_phrase(int status);             // constant phrase, "" when unknown
void resp_unsupported(BufReader *r, Request *q);    // 501 naming the method; closes the connection

int tok_grant(char *cookie, size_t size);          // 1 with the Set-Cookie value of a new token, else 0
int tok_ok(const Request *q);                      // 1 when the Cookie header carries a live net_tok; renews it
int tok_forget(const Request *q);                  // 1 when a live net_tok of the Cookie header was forgotten
const char *tok_clear_cookie(void);                // Set-Cookie value that makes a browser drop net_tok
