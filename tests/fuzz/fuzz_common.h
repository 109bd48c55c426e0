// Shared by the fuzz targets: a socketpair whose far end a thread plays as
// the peer, and the two readers (client requests, application answers)
// driven over its near end the way the daemon drives them.
#pragma once
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http.h"
#include "relay.h"
#include "upans.h"
#include "upreq.h"
#include "request.h"
#include "response.h"
#include "util.h"

enum { FUZZ_BODY_CAP = 1024, FUZZ_DRAIN = 65536 };

struct FuzzPeer {
    int fd;
    const uint8_t *data;
    size_t size;
};

// Writes the input, half-closes, and reads until the near end closes.
// Reading while writing matters: a near end that answers while the rest
// of the input is still coming would otherwise block both sides.
static inline void fuzz_peer_run(const FuzzPeer *p)
{
    char sink[FUZZ_DRAIN];
    size_t sent = 0;
    fcntl(p->fd, F_SETFL, O_NONBLOCK);
    if (p->size == 0)
        shutdown(p->fd, SHUT_WR);
    for (;;) {
        struct pollfd pf = {p->fd, (short)(POLLIN | (sent < p->size ? POLLOUT : 0)), 0};
        if (poll(&pf, 1, -1) < 0 && errno != EINTR)
            break;
        if (sent < p->size && (pf.revents & POLLOUT)) {
            ssize_t n = send(p->fd, p->data + sent, p->size - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += (size_t)n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                sent = p->size; // the near end is gone; nothing more goes in
            if (sent == p->size)
                shutdown(p->fd, SHUT_WR);
        }
        if (pf.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(p->fd, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;
        }
    }
    close(p->fd);
}

// One peer thread for the whole process: starting a thread per run costs
// more than the run itself.
static struct {
    pthread_once_t once;
    sem_t go;
    sem_t done;
    FuzzPeer job;
} g_peer = {PTHREAD_ONCE_INIT, {}, {}, {}};

static inline void *fuzz_peer_loop(void *)
{
    for (;;) {
        while (sem_wait(&g_peer.go) != 0) {
        }
        fuzz_peer_run(&g_peer.job);
        sem_post(&g_peer.done);
    }
    return nullptr;
}

static inline void fuzz_peer_start(void)
{
    pthread_t t;
    if (sem_init(&g_peer.go, 0, 0) != 0 || sem_init(&g_peer.done, 0, 0) != 0 ||
        pthread_create(&t, nullptr, fuzz_peer_loop, nullptr) != 0)
        abort();
}

// Runs fn on the near end of a fresh socketpair while the peer thread
// feeds it data. fn owns the near end and closes it.
static inline void fuzz_pair(const uint8_t *data, size_t size, void (*fn)(int fd))
{
    int sv[2];
    pthread_once(&g_peer.once, fuzz_peer_start);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    g_peer.job = {sv[1], data, size};
    sem_post(&g_peer.go);
    fn(sv[0]);
    while (sem_wait(&g_peer.done) != 0) {
    }
}

// Whatever the parser keeps of a request is forwarded to the application
// as text lines: a CR or LF inside a piece would let a client add headers
// or whole requests of its own.
static inline void fuzz_check_piece(const char *s)
{
    if (strpbrk(s, "\r\n"))
        abort();
}

static inline void fuzz_check_request(const Request *q)
{
    if (q->nhdr < 0 || q->nhdr > REQ_MAX_HDR)
        abort();
    fuzz_check_piece(q->method);
    fuzz_check_piece(q->target);
    for (int i = 0; i < q->nhdr; i++) {
        fuzz_check_piece(q->hdr_name[i]);
        fuzz_check_piece(q->hdr_value[i]);
    }
}

// Requests one after another, each body read as a handler would, until
// the stream ends or a request cannot go on.
static inline void fuzz_requests(int fd)
{
    BufReader *r = (BufReader *)calloc(1, sizeof *r);
    Request *q = (Request *)calloc(1, sizeof *q);
    char body[FUZZ_BODY_CAP];
    if (!r || !q)
        abort();
    r->fd = fd;
    while (req_parse(r, q)) {
        fuzz_check_request(q);
        int n = req_read_body(r, q, body, sizeof body);
        if (n < 0 || !q->wants_keep)
            break;
        if ((size_t)n >= sizeof body || body[n] != '\0')
            abort();
    }
    free(r);
    free(q);
    close(fd);
}

// One application answer: its head, then its body.
static inline void fuzz_answer(int fd)
{
    BufReader *up = (BufReader *)calloc(1, sizeof *up);
    UpHead *head = (UpHead *)calloc(1, sizeof *head);
    if (!up || !head)
        abort();
    up->fd = fd;
    if (upans_read_head(up, head)) {
        // Interim answers are skipped; a 101 ends the head for a tunnel.
        if ((head->status < 200 && head->status != 101) || head->nhdr > UP_MAX_HDR)
            abort();
        uint64_t length = 0;
        BodyFrame f;
        body_start(&f, upans_body_kind(head, &length), length, BODY_ANSWER_MAX);
        char piece[4096];
        uint64_t total = 0;
        ssize_t n;
        while ((n = body_next(up, &f, piece, sizeof piece)) > 0)
            total += (uint64_t)n;
        // Nothing decoded beyond what the framing allowed.
        if (total > f.limit || (f.kind == BODY_LENGTH && total > length))
            abort();
    }
    free(up);
    free(head);
    close(fd);
}

// Input prefixed with a fixed text, for targets that aim past a head.
static inline void fuzz_prefixed(const char *prefix, const uint8_t *data, size_t size, void (*fn)(int fd))
{
    size_t pn = strlen(prefix);
    uint8_t *all = (uint8_t *)malloc(pn + size + 1);
    if (!all)
        abort();
    memcpy(all, prefix, pn);
    if (size)
        memcpy(all + pn, data, size);
    fuzz_pair(all, pn + size, fn);
    free(all);
}
