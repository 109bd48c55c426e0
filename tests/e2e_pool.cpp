// Connections to the application are kept for the client connection that
// opened them, end to end: the real daemon in a private namespace, the
// recording application (tests/fake_app.py in its echo mode, which serves
// requests in turn on a kept connection and notes the connection each came
// on), raw sockets as clients from many client addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "front_lab.h"

static const char ECHO[] = "FAKE_MODE=echo";

struct PoolTest : FrontLab {
    // Requests the application read, in order: head, body and connection.
    struct Seen {
        std::string line;                          // request line
        std::string body;
        int conn;
    };

    std::vector<Seen> seen(void)
    {
        std::vector<Seen> out;
        for (int n = 1; file_exists(rec + "/req-" + std::to_string(n) + ".conn"); n++) {
            std::string head = app_req(n);
            out.push_back({head.substr(0, head.find("\r\n")), app_req(n, "body"), atoi(app_req(n, "conn").c_str())});
        }
        return out;
    }

    // The application connections that carried requests whose line starts with prefix.
    std::set<int> conns_of(const std::string &prefix)
    {
        std::set<int> out;
        for (const Seen &s : seen())
            if (s.line.compare(0, prefix.size(), prefix) == 0)
                out.insert(s.conn);
        return out;
    }

    // Sockets the daemon holds to the application, in the given TCP state.
    int daemon_app_sockets(const char *state)
    {
        std::string out;
        lab_run(std::string("ss -tnH state ") + state + " '( dport = :8090 )' | wc -l", &out);
        return atoi(out.c_str());
    }
};

static std::string echo(const std::string &method, const std::string &target, const std::string &body = "")
{
    return method + " " + target + " " + body;
}

static std::string request(const std::string &method, const std::string &target, const std::string &body)
{
    if (method == "GET" || method == "HEAD")
        return lab_get(target);
    return method + " " + target + " HTTP/1.1\r\nHost: unit7\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

TEST_F(PoolTest, EachClientConnectionKeepsAnApplicationConnectionOfItsOwn)
{
    start({"BRINDLET_APP_METHODS=PUT"});
    start_app({ECHO});
    // Twenty clients in turn, each from its own address, three requests
    // each: a client's requests ride on one application connection, and
    // no other client's request ever comes on it.
    for (int c = 0; c < 20; c++) {
        int fd = lab_connect_from(("127.0.0." + std::to_string(10 + c)).c_str());
        ASSERT_GE(fd, 0);
        for (int k = 0; k < 3; k++) {
            std::string target = "/c" + std::to_string(c) + "/" + std::to_string(k);
            lab_send(fd, lab_get(target));
            Reply r = lab_read_reply(fd);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, echo("GET", target));
        }
        close(fd);
    }
    EXPECT_EQ(app_conns(), 20);
    EXPECT_EQ(seen().size(), 60u);
    std::set<int> all;
    for (int c = 0; c < 20; c++) {
        std::set<int> mine = conns_of("GET /c" + std::to_string(c) + "/");
        ASSERT_EQ(mine.size(), 1u) << c;
        EXPECT_EQ(all.count(*mine.begin()), 0u) << c;
        all.insert(*mine.begin());
    }

    // An HTTP/1.0 client that asks to keep its connection is told it is
    // kept, and its requests ride on one application connection too.
    int fd = lab_connect_from("127.0.0.40");
    for (int k = 0; k < 2; k++) {
        lab_send(fd, "GET /old HTTP/1.0\r\nHost: unit7\r\nConnection: keep-alive\r\n\r\n");
        Reply r = lab_read_reply(fd);
        EXPECT_EQ(r.body, echo("GET", "/old"));
        EXPECT_EQ(lab_header(r, "Connection"), "keep-alive");
        EXPECT_FALSE(r.closed);
    }
    // Its own pages say so as well.
    lab_send(fd, "GET /status HTTP/1.0\r\nHost: unit7\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(lab_header(lab_read_reply(fd), "Connection"), "keep-alive");
    close(fd);
    std::set<int> old = conns_of("GET /old");
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(all.count(*old.begin()), 0u);
}

// Requests that could not be sent again (not idempotent, or a body too
// large to hold) always come first on a fresh connection; the others ride
// on the connection the client connection kept, and it keeps at most one.
TEST_F(PoolTest, OnlySmallIdempotentRequestsRideOnAKeptConnection)
{
    start({"BRINDLET_APP_METHODS=PUT PATCH DELETE"});
    start_app({ECHO});
    int fd = lab_connect_from("127.0.0.9");
    const std::string big(8192, 'b');
    struct Step {
        const char *method;
        const char *target;
        std::string body;
        int fresh;                                 // 1 when it must come first on a new connection
    };
    const Step steps[] = {
        {"GET", "/g1", "", 1},        {"POST", "/p1", "x=1", 1},   {"GET", "/g2", "", 0},
        {"PUT", "/u1", "small", 0},   {"PUT", "/u2", big, 1},      {"PATCH", "/a1", "y", 1},
        {"DELETE", "/d1", "", 0},     {"POST", "/p2", "x=2", 1},   {"GET", "/g3", "", 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.target);
        lab_send(fd, request(s.method, s.target, s.body));
        Reply r = lab_read_reply(fd);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, echo(s.method, s.target, s.body));
    }
    // The connections left behind were closed: the client holds one.
    EXPECT_EQ(daemon_app_sockets("established"), 1);
    close(fd);
    std::vector<Seen> all = seen();
    ASSERT_EQ(all.size(), sizeof steps / sizeof steps[0]);
    int fresh = 0;
    for (size_t i = 0; i < all.size(); i++) {
        SCOPED_TRACE(steps[i].target);
        EXPECT_EQ(all[i].line.compare(0, strlen(steps[i].method) + strlen(steps[i].target) + 1,
                                      std::string(steps[i].method) + " " + steps[i].target), 0) << all[i].line;
        // A new connection's number is one past every connection before it.
        int is_new = i == 0 || all[i].conn != all[i - 1].conn;
        EXPECT_EQ(is_new, steps[i].fresh);
        fresh += steps[i].fresh;
    }
    EXPECT_EQ(app_conns(), fresh);
}

TEST_F(PoolTest, ApplicationClosingAtRandomLosesNoRequestAndRepeatsNoPost)
{
    start();
    // The application closes a third of its connections right after an
    // answer and the others after a random idle time of up to 30 ms.
    start_app({ECHO, "FAKE_DROP=0.3", "FAKE_IDLE_MS=30"});
    const int clients = 8;
    const int rounds = 30;
    std::atomic<int> wrong{0};
    std::mutex mx;
    std::vector<std::string> failures;
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; c++)
        ts.emplace_back([&, c] {
            std::mt19937 rnd((unsigned)c);
            int fd = lab_connect_from(("127.0.0." + std::to_string(50 + c)).c_str());
            for (int k = 0; k < rounds; k++) {
                std::string method = k % 2 ? "POST" : "GET";
                std::string target = "/t" + std::to_string(c) + "/" + std::to_string(k);
                std::string body = method == "POST" ? "p" + std::to_string(c) + "-" + std::to_string(k) : "";
                if (lab_send(fd, request(method, target, body)) != 0) {
                    close(fd);
                    fd = lab_connect_from(("127.0.0." + std::to_string(50 + c)).c_str());
                    lab_send(fd, request(method, target, body));
                }
                Reply r = lab_read_reply(fd);
                if (r.status != 200 || r.body != echo(method, target, body)) {
                    wrong++;
                    std::lock_guard<std::mutex> g(mx);
                    failures.push_back(target + ": " + std::to_string(r.status) + " " + r.body);
                }
                usleep(rnd() % 40000);
            }
            close(fd);
        });
    for (std::thread &t : ts)
        t.join();
    EXPECT_EQ(wrong.load(), 0) << (failures.empty() ? "" : failures[0]);
    // Every POST reached the application exactly once; every GET at least once.
    std::map<std::string, int> times;
    for (const Seen &s : seen())
        times[s.line]++;
    for (int c = 0; c < clients; c++)
        for (int k = 0; k < rounds; k++) {
            std::string target = "/t" + std::to_string(c) + "/" + std::to_string(k);
            if (k % 2) {
                EXPECT_EQ(times["POST " + target + " HTTP/1.1"], 1) << target;
            } else {
                EXPECT_GE(times["GET " + target + " HTTP/1.1"], 1) << target;
            }
        }
    // Connections were shared: fewer than one per GET.
    EXPECT_LT(app_conns(), clients * rounds);
}

TEST_F(PoolTest, ApplicationsThatCloseAreServedAsBefore)
{
    start();
    struct Row {
        const char *name;
        std::vector<std::string> env;
    };
    const Row rows[] = {
        {"says Connection: close but stays", {ECHO, "FAKE_HEADERS=Connection: close\r\n"}},
        {"HTTP/1.0, closes after each", {ECHO, "FAKE_STATUS=HTTP/1.0 200 OK", "FAKE_DROP=1"}},
        {"HTTP/1.0 without keep-alive, stays", {ECHO, "FAKE_STATUS=HTTP/1.0 200 OK"}},
        {"HTTP/1.1, closes after each", {ECHO, "FAKE_DROP=1"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        start_app(row.env);
        int fd = lab_connect_from("127.0.0.20");
        for (int k = 0; k < 5; k++) {
            std::string target = "/k" + std::to_string(k);
            lab_send(fd, lab_get(target));
            Reply r = lab_read_reply(fd);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, echo("GET", target));
            // Let a close reach this side before the next request.
            usleep(20000);
        }
        close(fd);
        EXPECT_EQ(app_conns(), 5);
    }
}

// A kept connection is the client connection's alone and is held no
// longer than it: closed as the client leaves, and after four idle
// seconds while the client stays. Kept connections count in the
// application's share of the connections, so the application never sees
// more than that share, and never fill it; they age out.
TEST_F(PoolTest, KeptConnectionsEndWithTheirClientOrAfterFourIdleSecondsAndCountInTheShare)
{
    start({"BRINDLET_MAX_CONNECTIONS=4"});
    start_app({ECHO, "FAKE_DROP=1"});
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(lab_exchange(lab_get("/x")).status, 200);
    usleep(600000);
    // A connection the application closed is not left half-closed here.
    EXPECT_EQ(daemon_app_sockets("close-wait"), 0);

    start_app({ECHO});
    // A client that leaves takes its kept connection with it.
    int gone = lab_connect_from("127.0.0.60");
    lab_send(gone, lab_get("/gone"));
    EXPECT_EQ(lab_read_reply(gone).status, 200);
    EXPECT_EQ(daemon_app_sockets("established"), 1);
    close(gone);
    usleep(300000);
    EXPECT_EQ(daemon_app_sockets("established"), 0);

    // A cap of 4 leaves 3 to the application. Clients that stay keep
    // their connections only up to three quarters of that share: the
    // third's goes back at once, so a fourth is served, and clients that
    // merely stay connected never keep a newcomer from the application.
    // One client goes on at once into the middle of its next head, so
    // its thread does not watch the clock (its kept connection is checked
    // again once the head is whole). It starts the head well within the
    // four idle seconds, however slow the steps between are.
    int stay[3];
    for (int i = 0; i < 3; i++) {
        stay[i] = lab_connect_from(("127.0.0." + std::to_string(61 + i)).c_str());
        lab_send(stay[i], lab_get("/stay"));
        EXPECT_EQ(lab_read_reply(stay[i]).status, 200) << i;
        if (i == 1)
            lab_send(stay[1], "GET /slow HTTP/1.1\r\nHo");
    }
    EXPECT_EQ(daemon_app_sockets("established"), 2);
    int late = lab_connect_from("127.0.0.64");
    lab_send(late, lab_get("/late"));
    EXPECT_EQ(lab_read_reply(late).body, echo("GET", "/late"));
    lab_send(late, lab_get("/"));
    EXPECT_EQ(lab_read_reply(late).body, "Tarquell\n");
    EXPECT_EQ(app_conns(), 5);
    EXPECT_EQ(daemon_app_sockets("established"), 2);
    // Idle past four seconds, the other kept connection is closed though
    // its client stays; the one whose client is mid-head is still held,
    // and too old once the head is whole, it is not used.
    sleep(5);
    EXPECT_EQ(daemon_app_sockets("established"), 1);
    lab_send(stay[1], "st: unit7\r\n\r\n");
    EXPECT_EQ(lab_read_reply(stay[1]).body, echo("GET", "/slow"));
    EXPECT_EQ(app_conns(), 6);
    EXPECT_EQ(conns_of("GET /slow"), std::set<int>{6});
    close(stay[1]);
    lab_send(late, lab_get("/late"));
    EXPECT_EQ(lab_read_reply(late).body, echo("GET", "/late"));
    for (int i : {0, 2}) {
        EXPECT_FALSE(lab_closed(stay[i], 0)) << i;
        lab_send(stay[i], lab_get("/again"));
        EXPECT_EQ(lab_read_reply(stay[i]).body, echo("GET", "/again")) << i;
        close(stay[i]);
    }
    close(late);
}

// With reuse turned off every request comes on a fresh connection that
// says it will close.
TEST_F(PoolTest, ReuseTurnedOffOpensAConnectionPerRequest)
{
    start({"BRINDLET_APP_REUSE=0"});
    start_app({ECHO});
    int fd = lab_connect_from("127.0.0.70");
    for (int k = 0; k < 3; k++) {
        lab_send(fd, lab_get("/off"));
        EXPECT_EQ(lab_read_reply(fd).body, echo("GET", "/off"));
    }
    close(fd);
    EXPECT_EQ(app_conns(), 3);
    for (int n = 1; n <= 3; n++)
        EXPECT_TRUE(has(app_req(n), "\r\nConnection: close\r\n")) << n;
}

// A client that says its connection ends says so for the application's
// too; one that keeps its own lets the application keep its.
TEST_F(PoolTest, TheClientsConnectionCloseReachesTheApplication)
{
    start();
    start_app({ECHO});
    EXPECT_EQ(lab_exchange(lab_get("/bye", "Connection: close\r\n")).body, echo("GET", "/bye"));
    EXPECT_EQ(lab_exchange(lab_get("/stay")).body, echo("GET", "/stay"));
    EXPECT_TRUE(has(app_req(1), "\r\nConnection: close\r\n"));
    EXPECT_FALSE(has(app_req(2), "Connection:"));
}

TEST_F(PoolTest, StreamAndWebSocketBesidePooledRequests)
{
    start();
    start_app({ECHO});
    // A WebSocket held open.
    int ws = lab_connect_from("127.0.0.30");
    lab_send(ws, "GET /ws HTTP/1.1\r\nHost: unit7\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    ASSERT_EQ(lab_read_head(ws).status, 101);
    // An event stream read to its end.
    int sse = lab_connect_from("127.0.0.31");
    lab_send(sse, lab_get("/sse"));
    Reply events = lab_read_reply(sse);
    EXPECT_EQ(events.body, "data: event 0\n\ndata: event 1\n\ndata: event 2\n\n");
    close(sse);
    // Pooled requests beside them.
    int fd = lab_connect_from("127.0.0.32");
    for (int k = 0; k < 5; k++) {
        lab_send(fd, lab_get("/p" + std::to_string(k)));
        EXPECT_EQ(lab_read_reply(fd).body, echo("GET", "/p" + std::to_string(k)));
    }
    close(fd);
    // The WebSocket still carries its own bytes.
    lab_send(ws, "ping");
    int closed = 0;
    EXPECT_EQ(lab_read_all(ws, 2000, &closed, [](const std::string &s) { return s.size() >= 4; }), "ping");
    close(ws);
    std::set<int> stream = conns_of("GET /sse");
    std::set<int> tunnel = conns_of("GET /ws");
    std::set<int> pooled = conns_of("GET /p");
    ASSERT_EQ(pooled.size(), 1u);
    EXPECT_EQ(stream.count(*pooled.begin()), 0u);
    EXPECT_EQ(tunnel.count(*pooled.begin()), 0u);
}
