// Reverse proxy to the unit's application on 127.0.0.1:8090: the story of
// one exchange, from the client's request to the application's answer,
// over a pooled or fresh application connection.
#pragma once

struct BufReader;
struct Request;

void relay_init(void);                             // reads the application settings from the environment
void proxy(BufReader *r, Request *q);              // relays one request; answers 413/502/503/504 itself
void up_limit(int max);                            // application exchanges held at once; beyond, 503 "server busy"
// Every failure of the application ends here: answered with its page (or the connection's end once part went out).
void up_failed(BufReader *r, Request *q, int cause);
