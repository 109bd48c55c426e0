// What the unit's application gets through the front door, end to end:
// HEAD on the platform's pages and through the proxy, the methods it may
// ask for, who the client is, how long it may stay silent, and the port.
// The real daemon in a private namespace, a scripted fake application
// on 127.0.0.1:8090, raw sockets as clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lab.h"
#include "response.h"

static const char FAKE_APP[] = TESTS_DIR "/fake_app.py";
static const char TIMEOUT_TEXT[] = "<p><b>The application did not answer in time.</b></p>";
// Short enough that a relay waiting for a body that never comes shows
// up as 504 at once, instead of as a hung test.
static const char SHORT_TIMEOUT[] = "BRINDLET_APP_TIMEOUT=5";

struct AppTest : ::testing::Test {
    LabDaemon d = {-1, -1, ""};
    pid_t app = -1;
    std::string cfg = test_tmpdir("app-cfg");
    std::string rec;
    std::string work = test_tmpdir("app-work");

    // A fresh daemon; one started before is stopped and its log checked.
    void start(std::vector<std::string> more = {}, int port = 80)
    {
        if (d.pid > 0) {
            lab_stop(&d);
            EXPECT_TRUE(lab_sanitizer_clean(d.log)) << d.log;
        }
        d = {-1, -1, ""};
        ASSERT_EQ(lab_start(&d, lab_front_env(cfg, more), port), 0) << d.log;
    }

    void reap_app()
    {
        if (app > 0) {
            kill(app, SIGKILL);
            waitpid(app, nullptr, 0);
        }
        app = -1;
    }

    // A fresh fake application answering every request with reply.
    void start_app(const std::string &reply, const char *after = "close", std::vector<std::string> more = {})
    {
        reap_app();
        rec = test_tmpdir("app-rec");
        write_file(work + "/reply", reply);
        more.push_back("FAKE_REPLY=" + work + "/reply");
        more.push_back(std::string("FAKE_AFTER=") + after);
        std::string why;
        app = lab_fake_app(FAKE_APP, rec, more, work + "/app.log", &why);
        ASSERT_GT(app, 0) << why;
    }

    std::string app_req(int n, const char *part = "head")
    {
        return read_file(rec + "/req-" + std::to_string(n) + "." + part);
    }
    int app_seen() { return file_exists(rec + "/req-1.head"); }

    void TearDown() override
    {
        reap_app();
        lab_finish(&d);
    }
};

static std::string first_line(const std::string &s)
{
    return s.substr(0, s.find("\r\n"));
}

// A connection from another loopback address, so the address the
// application is told is visibly the client's own.
// The head with the Date value blanked: two answers a second apart
// differ there and nowhere else.
static std::vector<std::pair<std::string, std::string>> stable(const Reply &r)
{
    std::vector<std::pair<std::string, std::string>> out = r.headers;
    for (auto &h : out)
        if (h.first == "Date")
            h.second = "";
    return out;
}

// The connection still serves, and nothing stray sits in front of the answer.
static void expect_serves_on(int fd)
{
    lab_send(fd, lab_get("/"));
    Reply next = lab_read_reply(fd);
    EXPECT_EQ(first_line(next.head), "HTTP/1.1 200 OK");
    EXPECT_EQ(next.body, "Tarquell\n");
}

/* ---- HEAD ---- */

TEST_F(AppTest, HeadOnEveryOwnPageIsItsGetHeadWithoutTheBody)
{
    start();
    std::string cookie = lab_first_visit();
    ASSERT_NE(cookie, "");
    struct Row {
        const char *name;
        std::string target;
        std::string extra;
    } rows[] = {
        {"root", "/", ""},
        {"root with a query", "/?x=1", ""},
        {"status page", "/status", ""},
        {"network login form", "/network", ""},
        {"network settings, logged in", "/network", "Cookie: " + cookie + "\r\n"},
        {"rebooting page, no reboot under way: a redirect", "/network/rebooting", ""},
        {"application down: the 503 page", "/app/page", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int fd = lab_connect();
        ASSERT_GE(fd, 0);
        lab_send(fd, lab_get(row.target, row.extra));
        Reply get = lab_read_reply(fd);
        std::string head_req = lab_get(row.target, row.extra);
        head_req.replace(0, 3, "HEAD");
        lab_send(fd, head_req);
        Reply head = lab_read_head(fd);
        EXPECT_EQ(first_line(head.head), first_line(get.head));
        EXPECT_EQ(stable(head), stable(get)) << head.head << get.head;
        EXPECT_EQ(lab_header(head, "Content-Length"), std::to_string(get.body.size()));
        EXPECT_EQ(head.body, "");
        expect_serves_on(fd);
        close(fd);
    }
}

struct HeadRow {
    const char *name;
    std::string reply;                 // the application's answer to HEAD
    int status;
    std::vector<std::string> present; // "Name: value" lines the client must see
    std::vector<std::string> absent;  // header names the client must not see
};

TEST_F(AppTest, HeadThroughTheProxyRelaysTheHeadAndNeverWaitsForABody)
{
    start({SHORT_TIMEOUT});
    HeadRow rows[] = {
        {"fixed length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\n", 200,
         {"Content-Length: 5", "X-A: 1"}, {"Transfer-Encoding"}},
        {"fixed length, body sent anyway", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200,
         {"Content-Length: 5"}, {}},
        {"large length", "HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n", 200,
         {"Content-Length: 300000000"}, {}},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-B: 2\r\n\r\n", 200, {"X-B: 2"},
         {"Content-Length", "Transfer-Encoding"}},
        {"no framing at all", "HTTP/1.1 200 OK\r\nX-C: 3\r\n\r\n", 200, {"X-C: 3"}, {"Content-Length"}},
        {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\nX-D: 4\r\n\r\n", 204, {"X-D: 4"},
         {"Content-Length"}},
        {"304", "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 7\r\n\r\n", 304,
         {"ETag: \"v1\"", "Content-Length: 7"}, {}},
        {"404 with a length", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", 404,
         {"Content-Length: 9"}, {}},
    };
    for (HeadRow &row : rows) {
        SCOPED_TRACE(row.name);
        // The application keeps its connection open: only a relay that
        // stops at the head answers before the time-out.
        start_app(row.reply, "hold");
        int fd = lab_connect();
        ASSERT_GE(fd, 0);
        lab_send(fd, "HEAD /page?q=1 HTTP/1.1\r\nHost: unit7\r\n\r\n");
        Reply r = lab_read_head(fd, 20000);
        EXPECT_EQ(r.status, row.status) << r.head;
        EXPECT_EQ(lab_header(r, "Server"), SERVER_NAME);
        for (const std::string &line : row.present)
            EXPECT_TRUE(has(r.head, "\r\n" + line + "\r\n")) << line << "\n" << r.head;
        for (const std::string &name : row.absent)
            EXPECT_FALSE(has(r.head, "\r\n" + name + ":")) << name << "\n" << r.head;
        EXPECT_EQ(r.body, "");
        expect_serves_on(fd);
        close(fd);
        EXPECT_EQ(first_line(app_req(1)), "HEAD /page?q=1 HTTP/1.1");
    }
}

/* ---- methods ---- */

struct MethodRow {
    const char *name;
    std::string request;
    int status;                        // what the client gets
    std::string app_line;              // the application's request line, "" when it must see nothing
    std::string app_body;
};

static void run_methods(AppTest *t, const std::vector<MethodRow> &rows)
{
    for (const MethodRow &row : rows) {
        SCOPED_TRACE(row.name);
        t->start_app("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\napp");
        int fd = lab_connect();
        ASSERT_GE(fd, 0);
        lab_send(fd, row.request);
        Reply r = lab_read_reply(fd, 20000);
        EXPECT_EQ(r.status, row.status) << r.head;
        if (row.status == 501) {
            std::string method = row.request.substr(0, row.request.find(' '));
            EXPECT_EQ(r.body, "Unsupported method ('" + method + "')");
            EXPECT_TRUE(lab_closed(fd, 5000));
        } else if (row.status == 200) {
            EXPECT_EQ(r.body, "app");
            expect_serves_on(fd);
        }
        close(fd);
        if (row.app_line.empty()) {
            EXPECT_FALSE(t->app_seen()) << t->app_req(1);
        } else {
            EXPECT_EQ(first_line(t->app_req(1)), row.app_line);
            EXPECT_EQ(t->app_req(1, "body"), row.app_body);
        }
    }
}

static std::string with_body(const char *line, const std::string &body)
{
    return std::string(line) + "\r\nHost: unit7\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

TEST_F(AppTest, OnlyGetHeadAndPostReachTheApplicationUnlessMoreAreListed)
{
    start();
    run_methods(this, {
        {"GET", lab_get("/g"), 200, "GET /g HTTP/1.1", ""},
        {"POST", with_body("POST /p HTTP/1.1", "a=1"), 200, "POST /p HTTP/1.1", "a=1"},
        {"PUT", with_body("PUT /r HTTP/1.1", "{}"), 501, "", ""},
        {"PATCH", with_body("PATCH /r HTTP/1.1", "{}"), 501, "", ""},
        {"DELETE", "DELETE /r HTTP/1.1\r\nHost: unit7\r\n\r\n", 501, "", ""},
        {"OPTIONS", "OPTIONS /r HTTP/1.1\r\nHost: unit7\r\n\r\n", 501, "", ""},
    });
}

TEST_F(AppTest, ListedMethodsCarryTheirBodiesAndConnectAndTraceStayRefused)
{
    start({"BRINDLET_APP_METHODS=PUT PATCH,DELETE  OPTIONS CONNECT trace GET"});
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: BRINDLET_APP_METHODS: CONNECT trace ignored (", 5000)) << d.log;
    std::string chunked = "PATCH /r HTTP/1.1\r\nHost: unit7\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    std::string too_large = "PUT /r HTTP/1.1\r\nHost: unit7\r\nContent-Length: 134217729\r\n\r\n";
    std::string bad_chunk = "PUT /r HTTP/1.1\r\nHost: unit7\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
    std::string both = "PUT /r HTTP/1.1\r\nHost: unit7\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string expect = "PUT /e HTTP/1.1\r\nHost: unit7\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok";
    run_methods(this, {
        {"PUT with a length", with_body("PUT /r?x=1 HTTP/1.1", "{\"a\":1}"), 200, "PUT /r?x=1 HTTP/1.1",
         "{\"a\":1}"},
        {"PATCH chunked", chunked, 200, "PATCH /r HTTP/1.1", "abcde"},
        {"DELETE without a body", "DELETE /r/7 HTTP/1.1\r\nHost: unit7\r\n\r\n", 200, "DELETE /r/7 HTTP/1.1", ""},
        {"OPTIONS on a path", "OPTIONS /r HTTP/1.1\r\nHost: unit7\r\nOrigin: http://other\r\n\r\n", 200,
         "OPTIONS /r HTTP/1.1", ""},
        {"OPTIONS asterisk", "OPTIONS * HTTP/1.1\r\nHost: unit7\r\n\r\n", 200, "OPTIONS * HTTP/1.1", ""},
        {"PUT on a platform path", with_body("PUT /status HTTP/1.1", "s"), 200, "PUT /status HTTP/1.1", "s"},
        {"PUT over 128 MiB", too_large, 413, "", ""},
        {"PUT with a malformed chunk", bad_chunk, 400, "", ""},
        {"PUT with both framings", both, 400, "", ""},
        {"CONNECT stays refused", "CONNECT unit7:443 HTTP/1.1\r\nHost: unit7:443\r\n\r\n", 501, "", ""},
        {"TRACE stays refused", "TRACE / HTTP/1.1\r\nHost: unit7\r\n\r\n", 501, "", ""},
        {"unlisted method", "PROPFIND /r HTTP/1.1\r\nHost: unit7\r\n\r\n", 501, "", ""},
        {"methods compared exactly", "put /r HTTP/1.1\r\nHost: unit7\r\n\r\n", 501, "", ""},
    });
    // The body waits for "100 Continue" from the front door.
    start_app("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\napp");
    int fd = lab_connect();
    lab_send(fd, expect.substr(0, expect.size() - 2));
    Reply cont = lab_read_head(fd);
    EXPECT_EQ(first_line(cont.head), "HTTP/1.1 100 Continue");
    lab_send(fd, "ok");
    EXPECT_EQ(lab_read_reply(fd).body, "app");
    close(fd);
    EXPECT_EQ(app_req(1, "body"), "ok");
    EXPECT_FALSE(has(app_req(1), "Expect"));
}

/* ---- who the client is ---- */

TEST_F(AppTest, ApplicationLearnsTheClientAndNoClientCanSpoofIt)
{
    start();
    start_app("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\napp");
    const char *spoofs[] = {
        "X-Forwarded-For: 10.9.9.9",      "x-forwarded-for: 10.9.9.9, 10.8.8.8",
        "X-FORWARDED-FOR: 10.7.7.7",      "X-Forwarded-Host: evil.example",
        "X-Forwarded-Proto: https",       "X-Forwarded-Port: 443",
        "X-Forwarded-Server: evil",       "X-Forwarded-Prefix: /admin",
        "X-Real-IP: 10.9.9.9",            "x-real-ip: 10.9.9.9",
        "Forwarded: for=10.9.9.9;proto=https", "FORWARDED: for=\"[::1]\"",
        // Read as the names above by applications that fold '_' into '-'.
        "X_Forwarded_For: 6.6.6.6",       "x_real_ip: 6.6.6.6",
        "X-Forwarded_Host: evil.example", "X_FORWARDED-PROTO: https",
        // Other spellings that frameworks and their middleware take for the client's address.
        "Client-IP: 10.9.9.9",            "True-Client-IP: 10.9.9.9",
        "X-Client-IP: 10.9.9.9",          "X-Cluster-Client-IP: 10.9.9.9",
        "X-Forwarded: for=10.9.9.9",      "Forwarded-For: 10.9.9.9",
        "x_cluster_client_ip: 6.6.6.6",   "TRUE_CLIENT_IP: 6.6.6.6",
    };
    // Each spoof alone, then all of them together, on one kept connection.
    // Neither asks the application to close: a GET may ride on the
    // connection this client connection kept, a POST comes first on a
    // fresh one that may be kept after it.
    int fd = lab_connect_from("127.0.0.5");
    ASSERT_GE(fd, 0);
    std::string all;
    int n = 0;
    for (const char *spoof : spoofs) {
        SCOPED_TRACE(spoof);
        all += std::string(spoof) + "\r\n";
        lab_send(fd, lab_get("/who", std::string(spoof) + "\r\nX-Kept: 1\r\n"));
        EXPECT_EQ(lab_read_reply(fd).body, "app");
        n++;
        EXPECT_EQ(app_req(n), "GET /who HTTP/1.1\r\nHost: unit7\r\nX-Kept: 1\r\nX-Forwarded-For: 127.0.0.5\r\n"
                              "X-Forwarded-Host: unit7\r\nX-Forwarded-Proto: http\r\n\r\n");
    }
    lab_send(fd, "POST /who HTTP/1.1\r\nHost: unit7:80\r\n" + all + "Content-Length: 1\r\n\r\nx");
    EXPECT_EQ(lab_read_reply(fd).body, "app");
    close(fd);
    n++;
    EXPECT_EQ(app_req(n), "POST /who HTTP/1.1\r\nHost: unit7:80\r\nContent-Length: 1\r\nX-Forwarded-For: 127.0.0.5\r\n"
                          "X-Forwarded-Host: unit7:80\r\nX-Forwarded-Proto: http\r\n\r\n");

    // An HTTP/1.0 client that names no host: no host is claimed for it.
    fd = lab_connect_from("127.0.0.6");
    lab_send(fd, "GET /old HTTP/1.0\r\nX-Real-IP: 1.2.3.4\r\n\r\n");
    EXPECT_EQ(lab_read_reply(fd).body, "app");
    close(fd);
    n++;
    // Its connection ends with the answer, and so does the application's.
    EXPECT_EQ(app_req(n), "GET /old HTTP/1.1\r\nX-Forwarded-For: 127.0.0.6\r\nX-Forwarded-Proto: http\r\n"
                          "Connection: close\r\n\r\n");

    // A WebSocket upgrade is told the same.
    start_app("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "hold");
    fd = lab_connect_from("127.0.0.7");
    lab_send(fd, "GET /ws HTTP/1.1\r\nHost: unit7\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "X-Forwarded-For: 10.9.9.9\r\nForwarded: for=10.9.9.9\r\n\r\n");
    EXPECT_EQ(lab_read_head(fd).status, 101);
    close(fd);
    EXPECT_EQ(app_req(1), "GET /ws HTTP/1.1\r\nHost: unit7\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Forwarded-For: 127.0.0.7\r\n"
                          "X-Forwarded-Host: unit7\r\nX-Forwarded-Proto: http\r\nConnection: Upgrade\r\n"
                          "Upgrade: websocket\r\n\r\n");
}

/* ---- the application's time-out ---- */

TEST_F(AppTest, ApplicationTimeoutIsItsSetting)
{
    struct Row {
        const char *name;
        const char *setting;            // BRINDLET_APP_TIMEOUT, "" for unset
        const char *delay;              // the application's silence before it answers, s
        int status;
        const char *log;                // a start-up line, or null
    } rows[] = {
        {"2 s, silent application", "2", "60", 504, nullptr},
        {"8 s, a long poll of 3 s", "8", "3", 200, nullptr},
        {"not a number: 30 s", "abc", "3", 200,
         "brindletd: BRINDLET_APP_TIMEOUT=abc is not a number of seconds (1 to 86400); using 30"},
        {"zero: 30 s", "0", "3", 200,
         "brindletd: BRINDLET_APP_TIMEOUT=0 is not a number of seconds (1 to 86400); using 30"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        start({std::string("BRINDLET_APP_TIMEOUT=") + row.setting});
        start_app("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\napp", "close",
                  {std::string("FAKE_DELAY=") + row.delay});
        Reply r = lab_exchange(lab_get("/poll"), 20000);
        EXPECT_EQ(r.status, row.status) << r.head;
        if (row.status == 504) {
            EXPECT_TRUE(has(r.body, TIMEOUT_TEXT));
        } else {
            EXPECT_EQ(r.body, "app");
        }
        if (row.log) {
            EXPECT_TRUE(lab_wait_log(&d, row.log, 2000)) << d.log;
        }
    }
}

/* ---- the port ---- */

TEST_F(AppTest, PortIsItsSetting)
{
    start({"BRINDLET_PORT=8080"}, 8080);
    int fd = lab_connect("127.0.0.1", 8080);
    ASSERT_GE(fd, 0);
    lab_send(fd, lab_get("/"));
    EXPECT_EQ(lab_read_reply(fd).body, "Tarquell\n");
    close(fd);
    EXPECT_FALSE(lab_port_open("127.0.0.1", 80));

    start({"BRINDLET_PORT=http"});
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: BRINDLET_PORT=http is not a port; using 80", 2000)) << d.log;
    EXPECT_EQ(lab_exchange(lab_get("/")).body, "Tarquell\n");
}

/* ---- the log of the application's failures ---- */

static int count_of(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

// A listener on [::1]:8090 only: an application whose "localhost" was
// taken as IPv6. The descriptor, or -1.
static int listen_v6_only(void)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    struct sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(8090);
    a.sin6_addr = in6addr_loopback;
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Each kind of failure names the application's address and its cause in
// one line, however many requests meet it within the minute.
TEST_F(AppTest, EachKindOfGatewayFailureIsLoggedOnceAMinute)
{
    static const char REFUSED[] =
        "brindletd: application 127.0.0.1:8090: not reached: connection refused: nothing listens on "
        "127.0.0.1:8090 (an application listening only on ::1, on another address or port is not reached) "
        "(logged at most once a minute)";
    struct Row {
        const char *name;
        const char *app;                // "none", "v6", "port" (8091), or the fake application's reply
        const char *mode;               // the fake application's FAKE_MODE
        int status;
        const char *line;
    } rows[] = {
        {"no application", "none", "", 503, REFUSED},
        {"listening on ::1 only", "v6", "", 503, REFUSED},
        {"listening on another port", "port", "", 503, REFUSED},
        {"silent", "", "silent", 504,
         "brindletd: application 127.0.0.1:8090: no answer in time: no answer within 2 s "
         "(BRINDLET_APP_TIMEOUT); the client got 504 (logged at most once a minute)"},
        {"closes without a word", "", "reply", 502,
         "brindletd: application 127.0.0.1:8090: connection closed early: it closed the connection before "
         "a complete answer head (logged at most once a minute)"},
        {"closes inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", "reply", 502,
         "brindletd: application 127.0.0.1:8090: connection closed early: the connection ended inside the "
         "answer's body (logged at most once a minute)"},
        {"no status line", "HTTP/1.1 2x0 OK\r\n\r\n", "reply", 502,
         "brindletd: application 127.0.0.1:8090: faulty answer: its status line or headers are not HTTP/1.1 "
         "as the front door relays it (logged at most once a minute)"},
        {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "reply", 502,
         "brindletd: application 127.0.0.1:8090: faulty answer: the answer's body is malformed (its chunks "
         "or its length) (logged at most once a minute)"},
        {"101 unasked", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", "reply", 502,
         "brindletd: application 127.0.0.1:8090: faulty answer: 101 to a request that asked for no upgrade "
         "(logged at most once a minute)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        start({"BRINDLET_APP_TIMEOUT=2"});
        int v6 = -1;
        reap_app();
        if (strcmp(row.app, "v6") == 0) {
            v6 = listen_v6_only();
            ASSERT_GE(v6, 0) << "no ::1 in the lab";
        } else if (strcmp(row.app, "port") == 0) {
            start_app("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "close", {"FAKE_PORT=8091"});
        } else if (strcmp(row.app, "none") != 0) {
            start_app(row.app, "close", {std::string("FAKE_MODE=") + row.mode});
        }
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(lab_exchange(lab_get("/page"), 10000).status, row.status) << i;
        EXPECT_TRUE(lab_wait_log(&d, row.line, 2000)) << d.log;
        lab_drain(&d);
        EXPECT_EQ(count_of(d.log, "brindletd: application 127.0.0.1:8090: "), 1) << d.log;
        if (v6 >= 0)
            close(v6);
    }
    // Another kind in the same minute has its own line.
    start({"BRINDLET_APP_TIMEOUT=2"});
    reap_app();
    lab_exchange(lab_get("/page"));
    start_app("HTTP/1.1 2x0 OK\r\n\r\n");
    lab_exchange(lab_get("/page"));
    EXPECT_TRUE(lab_wait_log(&d, "127.0.0.1:8090: faulty answer", 2000)) << d.log;
    EXPECT_TRUE(has(d.log, "127.0.0.1:8090: not reached")) << d.log;
}

// A method the application did not ask for is refused with 501; the log
// says once which setting asks for it. CONNECT and TRACE are never the
// application's, so they name no setting.
TEST_F(AppTest, UnlistedMethodNamesItsSettingOnce)
{
    start();
    start_app("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(lab_exchange("TRACE /x HTTP/1.1\r\nHost: unit7\r\n\r\n").status, 501);
    lab_drain(&d);
    EXPECT_FALSE(has(d.log, "BRINDLET_APP_METHODS")) << d.log;
    for (const char *m : {"PUT", "PUT", "DELETE"})
        EXPECT_EQ(lab_exchange(std::string(m) + " /x HTTP/1.1\r\nHost: unit7\r\nContent-Length: 0\r\n\r\n").status,
                  501);
    EXPECT_TRUE(lab_wait_log(&d,
                             "brindletd: PUT requests are answered 501: the application gets GET, HEAD and POST, "
                             "and further methods only when BRINDLET_APP_METHODS lists them (logged once)",
                             2000))
        << d.log;
    lab_drain(&d);
    EXPECT_EQ(count_of(d.log, "BRINDLET_APP_METHODS"), 1) << d.log;
    EXPECT_FALSE(app_seen());
}
