// Client bytes through the real connection loop: parsing, keep-alive,
// skipped bodies and answers, with a handler shaped like the front door's.
#include "fuzz_common.h"

static const char OK_TYPE[] = "text/plain";

// "/unread" leaves its body for the connection loop to skip; everything
// else reads it and echoes what it kept.
static int fuzz_handler(Exchange *x)
{
    char body[FUZZ_BODY_CAP];
    Request *q = &x->q;
    fuzz_check_request(q);
    if (strcmp(q->method, "GET") != 0 && strcmp(q->method, "POST") != 0)
        return resp_unsupported(x);
    if (strcmp(q->path, "/unread") == 0) {
        resp_send(x, 204, OK_TYPE, "", 0, nullptr, nullptr);
        return EX_KEEP;
    }
    // A body that fails is the connection loop's to end.
    int n = req_read_body(&x->r, q, body, sizeof body);
    if (n < 0)
        return EX_KEEP;
    resp_send(x, 200, OK_TYPE, body, (size_t)n, nullptr, nullptr);
    return EX_KEEP;
}

static void serve(int fd)
{
    conn_thread((void *)(intptr_t)fd);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    signal(SIGPIPE, SIG_IGN);
    g_handler = fuzz_handler;
    // The peer always half-closes, so reads end at end of stream; the
    // short limit only bounds a run if that ever stops being true.
    g_recv_timeout_s = 2;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_pair(data, size, serve);
    return 0;
}
