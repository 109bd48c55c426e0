// The answer going out: status lines, the daemon's own headers and the
// server name, complete answers, the short refusals, and the end of an
// exchange. Each answer is recorded on its exchange (x->status).
// Returns: the connection's fate (ExFate) where a function gives one.
#pragma once
#include <cstddef>

struct Exchange;
struct FixedBuf;
struct StrBuf;

extern const char SERVER_NAME[];                   // names this server in every answer: "TarquellPlatform/" and the version
extern const char SERVER_VERSION[];                // the version the build gave (the package's)
extern const char TEXT_PLAIN[];                    // "text/plain; charset=utf-8"
extern const char TEXT_HTML[];                     // "text/html; charset=utf-8"
extern const char KEEP_ALIVE_LINE[];               // tells an HTTP/1.0 client its connection stays open

void resp_head_start(FixedBuf *o, int status);     // status line, Server and Date lines
void resp_send(Exchange *x, int status, const char *content_type, const void *body, size_t body_len,
          const char *set_cookie, const char *location); // one complete response
// As resp_send, with extra header lines (each ending CR LF) before the blank line.
void resp_extra(Exchange *x, int status, const char *content_type, const void *body, size_t body_len,
                const char *set_cookie, const char *location, const char *extra);
void resp_page(Exchange *x, int status, StrBuf *page); // HTML response; frees page
void resp_json(Exchange *x, StrBuf *json);         // 200 JSON answer varying on Accept; frees json
int resp_unsupported(Exchange *x);                 // 501 naming the method; the connection closes
void resp_reject(Exchange *x, int status);         // short plain answer to a request that cannot be served
void resp_abort(Exchange *x);                      // no answer can be made: the connection ends instead
void resp_busy(Exchange *x);                       // 503 "server busy" with Retry-After: no room or descriptor now
// Ends the exchange: answers status (0: none) unless an answer went out, then closes; a connection
// that ends after an answer drains. The final fate.
int resp_end(Exchange *x, int status);
// Half-closes fd and reads what the client still sends, up to 2 s or 1 MiB
// or its end, so that an answer given before its input was read arrives.
void resp_drain(int fd);
