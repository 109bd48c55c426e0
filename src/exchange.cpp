#include "exchange.h"

#include <cstring>

void ex_reset(Exchange *x)
{
    x->status = 0;
    x->head_only = 0;
    x->say_alive = 0;
    x->fate = EX_KEEP;
}

void ex_open(Exchange *x)
{
    // Every answer to HEAD, refusals included, is its head alone.
    x->head_only = strcmp(x->q.method, "HEAD") == 0;
    // A client that did not ask to stay is let go after its answer; an
    // HTTP/1.0 client stays only when its answer says so.
    if (!x->q.wants_keep)
        ex_fate(x, EX_CLOSE);
    x->say_alive = x->q.http10 && x->fate == EX_KEEP;
}

int ex_fate(Exchange *x, int fate)
{
    if (fate > x->fate)
        x->fate = fate;
    if (x->fate != EX_KEEP)
        x->say_alive = 0;
    return x->fate;
}

void ex_sent(Exchange *x, int status)
{
    x->status = status;
}
