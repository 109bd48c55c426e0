// The request as it goes to the application: its head rewritten (hop and
// identity headers out, who the client is in, the login cookie out), and
// its body passed on as it arrives.
// Returns: yes/no as 1/0; success as 0/-1; how a send went as a SendResult.
#pragma once
#include <cstddef>

struct BufReader;
struct FixedBuf;
struct Request;

enum { UP_REUSE_BODY_MAX = 4096 };                 // larger bodies never go on a kept connection

// The request as it goes out: its head at the start of the window, then
// the first piece of its body.
struct Outgoing {
    size_t head_len;
    size_t used;                                   // body bytes after the head
    int chunked;                                   // 1 when the body goes on in chunks
    int whole;                                     // 1 when the whole body is in the window: it can be sent again
};

// How sending a request went. SENT_EARLY: sent whole, but the answer had
// begun before its last byte went, so the application may not have read it all.
enum SendResult { SENT_OK, SENT_EARLY, SENT_CLIENT_FAILED, SENT_APP_FAILED };

int upreq_hop_by_hop(const char *name);            // 1 for a hop-by-hop header: it describes one connection
// 1 when the request may travel on a kept connection: it can be sent again (idempotent, no upgrade, a small known body).
int upreq_may_reuse(const Request *q);
// A Cookie value without its net_tok pieces onto o, the others in their order and bytes; 0 (nothing added) if none is left.
int upreq_cookie(const char *value, FixedBuf *o);
// The forwarded head into win ("Connection: close" when say_close) and the start of the body (the whole of it
// when whole): 0, or -1 (client's body failed, or q->reject 431).
int upreq_take(BufReader *r, Request *q, const char *peer, int whole, int say_close, char *win, size_t cap,
                    Outgoing *out);
// Sends what up_take_request prepared to fd, then streams the rest of the body: a SendResult.
int upreq_send(BufReader *r, Request *q, char *win, size_t cap, const Outgoing *out, int fd);
