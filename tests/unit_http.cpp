// The connection loop: keep-alive, bodies skipped or refused, idle
// limits, over a real socket pair with a small handler.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "http.h"
#include "response.h"
#include "testutil.h"
#include "util.h"

/* ---- the connection loop ---- */

namespace {

std::vector<std::string> g_seen; // written by the connection thread only while it runs

// A small handler: answers "seen <method> <path>" and does what the path
// asks for.
int test_handler(Exchange *x)
{
    Request *q = &x->q;
    g_seen.push_back(q->path);
    std::string text = std::string("seen ") + q->method + " " + q->path;
    if (strcmp(q->path, "/silent") == 0)
        return EX_KEEP;
    if (strcmp(q->path, "/echo") == 0) {
        char b[64];
        // A body that fails is the connection's to end, not the handler's.
        int n = req_read_body(&x->r, q, b, sizeof b);
        if (n < 0)
            return EX_KEEP;
        text = std::string(b, (size_t)n);
    }
    if (strcmp(q->path, "/last") == 0)
        ex_fate(x, EX_CLOSE);
    resp_send(x, 200, "text/plain", text.data(), text.size(), nullptr, nullptr);
    return x->fate;
}

struct Reply {
    int status;
    std::string body;
};

// Reads one response; status -1 when none came.
Reply read_reply(int fd)
{
    Reply rep = {-1, ""};
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (read(fd, &c, 1) != 1)
            return rep;
        head += c;
    }
    size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos || sscanf(head.c_str(), "HTTP/1.1 %d", &rep.status) != 1)
        return rep;
    size_t n = strtoul(head.c_str() + cl + 16, nullptr, 10);
    rep.body.resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t k = read(fd, &rep.body[got], n - got);
        if (k <= 0) {
            rep.status = -1;
            return rep;
        }
        got += (size_t)k;
    }
    return rep;
}

// 1 when the server closed with nothing more sent. A socket closed with
// unread input reports a reset instead of a plain end of stream.
int closed_clean(int fd)
{
    char c;
    ssize_t n = read(fd, &c, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

} // namespace

class Conn : public testing::Test {
protected:
    int client = -1;
    pthread_t th;
    std::thread writer;
    bool running = false;

    void SetUp() override
    {
        g_seen.clear();
        g_handler = test_handler;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        client = sv[1];
        set_rcv_timeout(client, 10);
        ASSERT_EQ(pthread_create(&th, nullptr, conn_thread, (void *)(intptr_t)sv[0]), 0);
        running = true;
    }
    void TearDown() override
    {
        finish();
        if (writer.joinable())
            writer.join();
        close(client);
        g_recv_timeout_s = 300;
    }
    // Waits for the connection thread; it has closed its end by then.
    void finish(void)
    {
        if (running) {
            shutdown(client, SHUT_WR);
            pthread_join(th, nullptr);
            running = false;
        }
    }
    void send_text(const std::string &bytes) { ASSERT_EQ(write_all(client, bytes.data(), bytes.size()), 0); }
};

TEST(ConnDefaults, IdleLimitIsFiveMinutes)
{
    EXPECT_EQ(g_recv_timeout_s, 300);
}

TEST_F(Conn, KeepAliveServesRequestsInOrder)
{
    send_text("GET /a HTTP/1.1\r\n\r\nGET /b?x HTTP/1.1\r\nHost: u\r\n\r\n");
    EXPECT_EQ(read_reply(client).body, "seen GET /a");
    EXPECT_EQ(read_reply(client).body, "seen GET /b");
    send_text("PUT /c HTTP/1.1\r\nConnection: close\r\n\r\nGET /never HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_reply(client).body, "seen PUT /c");
    EXPECT_TRUE(closed_clean(client));
    finish();
    EXPECT_EQ(g_seen, (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST_F(Conn, Http10ClosesUnlessKeptAlive)
{
    send_text("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\nGET /c HTTP/1.0\r\n\r\n");
    EXPECT_EQ(read_reply(client).body, "seen GET /a");
    EXPECT_EQ(read_reply(client).body, "seen GET /b");
    EXPECT_TRUE(closed_clean(client));
}

TEST_F(Conn, HandlerMayEndTheConnection)
{
    send_text("GET /last HTTP/1.1\r\n\r\nGET /never HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_reply(client).body, "seen GET /last");
    EXPECT_TRUE(closed_clean(client));
    finish();
    EXPECT_EQ(g_seen.size(), 1u);
}

// The connection's fate only hardens: a handler that would keep it
// cannot undo the client's own "close".
TEST_F(Conn, AHandlerCannotKeepWhatTheClientClosed)
{
    send_text("GET /silent HTTP/1.1\r\nConnection: close\r\n\r\nGET /never HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(closed_clean(client));
    finish();
    EXPECT_EQ(g_seen, (std::vector<std::string>{"/silent"}));
}

TEST_F(Conn, SilentHandlerKeepsTheConnection)
{
    send_text("GET /silent HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n");
    Reply rep = read_reply(client);
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, "seen GET /a");
}

TEST_F(Conn, BodyReadByTheHandler)
{
    send_text("POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_reply(client).body, "hello");
    EXPECT_EQ(read_reply(client).body, "seen GET /a");
}

TEST_F(Conn, SmallUnreadBodiesAreSkipped)
{
    send_text("POST /ignore HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"
              "POST /chunks HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nGET /\r\n0\r\n\r\n"
              "GET /next HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_reply(client).body, "seen POST /ignore");
    // A chunk that looks like a request is body, never a request of its own.
    EXPECT_EQ(read_reply(client).body, "seen POST /chunks");
    EXPECT_EQ(read_reply(client).body, "seen GET /next");
}

TEST_F(Conn, OneMebibyteBodyIsStillSkipped)
{
    writer = send_in_background(client,
                         "POST /big HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'b') +
                             "GET /next HTTP/1.1\r\n\r\n",
                         false);
    EXPECT_EQ(read_reply(client).body, "seen POST /big");
    EXPECT_EQ(read_reply(client).body, "seen GET /next");
}

TEST_F(Conn, LargerUnreadBodyClosesAfterTheResponse)
{
    writer = send_in_background(client,
                         "POST /big HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'b') +
                             "GET /next HTTP/1.1\r\n\r\n",
                         false);
    EXPECT_EQ(read_reply(client).body, "seen POST /big");
    EXPECT_TRUE(closed_clean(client));
    finish();
    EXPECT_EQ(g_seen.size(), 1u);
}

TEST_F(Conn, BodyCutShortEndsTheConnection)
{
    send_text("POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
    shutdown(client, SHUT_WR);
    EXPECT_EQ(read_reply(client).body, "seen POST /x");
    EXPECT_TRUE(closed_clean(client));
}

TEST_F(Conn, MalformedRequestsAreAnsweredAndClosed)
{
    struct Row {
        std::string raw;
        int status;
    };
    const Row bad[] = {
        {"GET /\r\n\r\n", 400},
        {"\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400},
        {"GET * HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
        {"GET http://a@b/ HTTP/1.1\r\n\r\n", 400},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n0\r\n\r\n", 400},
        {"GET /a\rb HTTP/1.1\r\n\r\n", 400},
        {S("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"), 400},
        {"GET / HTTP/1.1\r\nLocation: /x\rSet-Cookie: y\r\n\r\n", 400},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 40\r\n\r\nabc", 400},
    };
    for (const Row &row : bad) {
        SCOPED_TRACE(row.raw.substr(0, 40));
        TearDown();
        SetUp();
        writer = send_in_background(client, row.raw + "GET /after HTTP/1.1\r\n\r\n", false);
        EXPECT_EQ(read_reply(client).status, row.status);
        EXPECT_TRUE(closed_clean(client));
        finish();
        EXPECT_TRUE(g_seen.empty());
    }
}

TEST_F(Conn, ResponseToAGoneClientDoesNotStopTheServer)
{
    send_text("GET /a HTTP/1.1\r\n\r\n");
    close(client);
    client = -1;
    pthread_join(th, nullptr);
    running = false;
    EXPECT_EQ(g_seen.size(), 1u);
}

// The idle limit is lowered for this test alone; the product keeps 300 s.
class ConnIdle : public Conn {
protected:
    void SetUp() override
    {
        g_recv_timeout_s = 1;
        Conn::SetUp();
    }
};

TEST_F(ConnIdle, SilentClientIsClosedAfterTheIdleLimit)
{
    send_text("GET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_reply(client).body, "seen GET /a");
    // Nothing more is sent; the client's own 10 s limit would fail this.
    EXPECT_TRUE(closed_clean(client));
}

// The head deadline is lowered for these tests alone; it runs from the
// accept, so a connection that never sends a byte ends with it too.
class ConnHead : public Conn {
protected:
    void SetUp() override
    {
        g_head_timeout_ms = 500;
        Conn::SetUp();
    }
    void TearDown() override
    {
        Conn::TearDown();
        g_head_timeout_ms = 30000;
    }
};

TEST_F(ConnHead, FirstHeadIsDueFromTheAccept)
{
    struct Row {
        const char *name;
        std::string sent;
        int status;                                // -1: closed without an answer
    };
    const Row rows[] = {
        {"nothing", "", -1},
        {"half a head", "GET / HTTP/1.1\r\n", 408},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        long t0 = now_ms();
        if (!row.sent.empty())
            send_text(row.sent);
        EXPECT_EQ(read_reply(client).status, row.status);
        EXPECT_TRUE(closed_clean(client));
        EXPECT_LT(now_ms() - t0, 3000);
        EXPECT_TRUE(g_seen.empty());
    }
}

TEST(ConnDefaults, HeadDeadlineAndBodyPaceAreThirtySeconds)
{
    EXPECT_EQ(g_head_timeout_ms, 30000);
    EXPECT_EQ(g_body_pace_ms, 30000);
}
