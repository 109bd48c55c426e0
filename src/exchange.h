// One request's life on a client connection: the reader it arrived on,
// the request, what has been answered, and what becomes of the
// connection afterwards. The connection's fate is written here alone.
// Returns: the fate (ExFate) where a function gives one.
#pragma once
#include "reader.h"
#include "request.h"

// What becomes of the connection once the exchange is over, from the
// kindest to the hardest; a later word can only make it harder.
enum ExFate {
    EX_KEEP,                                       // the connection carries the next request
    EX_CLOSE,                                      // it ends: nothing more is read
    EX_DRAIN,                                      // it ends once what the client still sends was read a while
};

struct Exchange {
    int status;                                    // the answer's status once one went out (1: ended without one), else 0
    int head_only;                                 // 1 while answering HEAD: answers go out without a body
    int say_alive;                                 // 1 while an HTTP/1.0 client must be told its connection stays
    int fate;                                      // ExFate so far
    BufReader r;
    Request q;
};

void ex_reset(Exchange *x);                        // before the next request is read: nothing answered, kept
void ex_open(Exchange *x);                         // the request was read: what its answers must say follows from it
int ex_fate(Exchange *x, int fate);                // the fate becomes at least fate (an HTTP/1.0 client is no longer told it stays)
void ex_sent(Exchange *x, int status);             // an answer with this status began to go out (1: none can)
