// Small helpers shared by the unit tests.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <utility>
#include <vector>

// A copy of `text` that ends right before an unreadable page, so a read
// past the end faults instead of passing. The pages stay mapped until the
// test process ends; tests make only a few.
char *guarded_copy(const std::string &text);
long now_ms(void);                                 // monotonic clock in milliseconds
std::string test_tmpdir(const char *tag = "unit");  // fresh folder /tmp/brindlet-TAG-XXXXXX
void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);
std::string read_to_end(int fd);                   // everything until end of file or error
int file_exists(const std::string &path);          // 1 when stat succeeds

struct BufReader;
struct Exchange;
struct Request;

// One socket pair with a zero-filled exchange (its reader and request
// record) on the server's end; the test plays the client on `peer`. Both ends give up
// on a receive after 10 s, so a faulty parser fails instead of hanging.
struct Wire {
    int peer;
    Exchange *x;
    BufReader *r;                                  // &x->r
    Request *q;                                    // &x->q
    std::thread writer;
};

int wire_open(Wire *w);                            // 0, or -1 without a socket pair
// Sends bytes on fd from a thread, then ends the sending side when eof is
// set; a peer that closed just ends the sending. Join the thread returned.
std::thread send_in_background(int fd, const std::string &bytes, int eof);
// The client's bytes, sent by a thread (inputs may pass the socket's
// buffer); with eof its sending side then ends. A closed peer ends it early.
void wire_send(Wire *w, const std::string &bytes, int eof);
std::string wire_written(Wire *w);                 // closes the server's end; all it wrote
void wire_close(Wire *w);                          // joins the sender, closes and frees
// fn on a reader whose socket delivers input; the stream ends after it
// unless hold is set (the reader then hits its limit if it waits for more).
int feed_reader(const std::string &input, int hold, const std::function<int(BufReader *)> &fn);
void set_rcv_timeout(int fd, int seconds);         // SO_RCVTIMEO in whole seconds

// A byte string from a literal, embedded NULs included.
template <size_t N> std::string S(const char (&s)[N])
{
    return std::string(s, N - 1);
}

// The Wire as a test fixture: x (r and q) on the server's end, the client on peer.
class WireTest : public testing::Test {
protected:
    Wire w;
    int peer = -1;
    Exchange *x = nullptr;
    BufReader *r = nullptr;
    Request *q = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(wire_open(&w), 0);
        peer = w.peer;
        x = w.x;
        r = w.r;
        q = w.q;
    }
    void TearDown() override
    {
        w.peer = peer;                             // a test may have closed it
        wire_close(&w);
    }
    void feed(const std::string &bytes) { wire_send(&w, bytes, 1); }
    std::string written(void) { return wire_written(&w); }
    std::string rest(void);                        // what the reader still hands out, to the end
};

typedef std::vector<std::pair<std::string, std::string>> Headers;
// A zero-filled parsed request holding just these headers, in this order,
// and no Content-Length; the caller frees it.
Request *request_with(const Headers &hs);
int count_prefix(const std::string &dir, const char *prefix); // entries of dir whose names start with prefix
// Stops the daemon code's login clock (tokens, password brake) this many
// seconds after the first call's monotonic time, in this process.
void clock_skew(long seconds);

// One file or folder bound over a system path, or an empty tmpfs when src is empty.
struct Overlay {
    std::string src;
    std::string dst;
};

// Runs fn in a child with its own mount namespace (and network namespace
// when newnet is set), the overlays laid over the real paths first, so a
// reader of a fixed path such as /proc/uptime reads a fixture through it
// without touching the machine. fn's text, or "!..." on failure.
std::string in_private_ns(const std::vector<Overlay> &overlays, int newnet,
                          const std::function<std::string(void)> &fn);
int test_is_root(void);                            // 1 when this process may make namespaces and mounts
// A test that makes private namespaces (in_private_ns) needs root: for an
// ordinary user it is skipped, saying why.
#define SKIP_UNLESS_ROOT()                                                              \
    do {                                                                                \
        if (!test_is_root())                                                            \
            GTEST_SKIP() << "needs root: it makes a private mount namespace";           \
    } while (0)
