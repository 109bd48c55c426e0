// The answer going out: status lines, the daemon's own headers and the
// server name, complete answers, and the short refusals.
#pragma once
#include <cstddef>

struct BufReader;
struct Out;
struct Request;
struct StrBuf;

extern const char SERVER_NAME[];                   // names this server in every answer: "TarquellPlatform/" and the version
extern const char SERVER_VERSION[];                // the version the build gave (the package's)
extern const char TEXT_PLAIN[];                    // "text/plain; charset=utf-8"
extern const char TEXT_HTML[];                     // "text/html; charset=utf-8"
extern const char KEEP_ALIVE_LINE[];               // tells an HTTP/1.0 client its connection stays open

void resp_head_start(Out *o, int status);          // status line, Server and Date lines
void resp(BufReader *r, int status, const char *content_type, const void *body, size_t body_len,
          const char *set_cookie, const char *location); // one complete response
// As resp, with extra header lines (each ending CR LF) before the blank line.
void resp_extra(BufReader *r, int status, const char *content_type, const void *body, size_t body_len,
                const char *set_cookie, const char *location, const char *extra);
void resp_page(BufReader *r, int status, StrBuf *page); // HTML response; frees page
void resp_json(BufReader *r, StrBuf *json);         // 200 JSON answer varying on Accept; frees json
void resp_unsupported(BufReader *r, Request *q);    // 501 naming the method; closes the connection
void resp_reject(BufReader *r, int status);         // short plain answer to a request that cannot be served
void resp_abort(BufReader *r);                      // no answer can be made: the connection ends instead
void resp_busy(BufReader *r);                       // 503 "server busy" with Retry-After: no room or descriptor now
// Half-closes fd and reads what the client still sends, up to 2 s or 1 MiB
// or its end, so that an answer given before its input was read arrives.
void resp_drain(int fd);
