// What an application leaves on its connection reaches only the client
// that caused it, end to end: the real daemon in a private namespace,
// applications as people write them and as they go wrong
// (tests/isolation_app.py: Python's ThreadingHTTPServer pages, a file
// store, and a raw application misbehaving on request), and many
// keep-alive clients at once, each from its own address, each request
// carrying an id of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "front_lab.h"

static const char ISO_APP[] = TESTS_DIR "/isolation_app.py";
static const int CLIENTS = 32;

struct IsolationTest : FrontLab {
    void start_iso(const char *mode)
    {
        reap(&app);
        rec = test_tmpdir("iso-rec");
        std::string why;
        app = lab_fake_app(ISO_APP, rec, {std::string("ISO_MODE=") + mode}, work + "/iso.log", &why);
        ASSERT_GT(app, 0) << why;
    }

    // The clients whose requests each application connection carried.
    std::map<int, std::set<std::string>> clients_by_conn(void)
    {
        std::map<int, std::set<std::string>> out;
        std::istringstream in(read_file(rec + "/seen"));
        int conn, port;
        std::string client, method, path;
        while (in >> conn >> port >> client >> method >> path)
            out[conn].insert(client);
        return out;
    }

    // Application connections that carried requests of more than one client.
    int mixed_conns(void)
    {
        int n = 0;
        for (const auto &c : clients_by_conn())
            n += c.second.size() > 1;
        return n;
    }

    double stray_count(void)
    {
        Reply r = lab_exchange(lab_get("/metrics"));
        const std::string series = "\nbrindletd_app_stray_total ";
        size_t at = r.body.find(series);
        return at == std::string::npos ? -1 : atof(r.body.c_str() + at + series.size());
    }
};

static std::string client_addr(int base, int c)
{
    return "127.0." + std::to_string(base) + "." + std::to_string(c + 1);
}

static std::string ask(const std::string &method, const std::string &path, const std::string &client,
                       const std::string &extra = "")
{
    return method + " " + path + " HTTP/1.1\r\nHost: unit7\r\nX-Client: " + client + "\r\n" + extra + "\r\n";
}

// Runs body(c, fd) for CLIENTS keep-alive clients at once, each on a
// connection of its own from its own address.
template <typename F> static void in_parallel(int base, F body)
{
    std::vector<std::thread> ts;
    for (int c = 0; c < CLIENTS; c++)
        ts.emplace_back([&, c] {
            int fd = lab_connect_from(client_addr(base, c).c_str());
            if (fd < 0)
                return;
            body(c, fd);
            close(fd);
        });
    for (std::thread &t : ts)
        t.join();
}

// Pages as Python's own server writes them: HEAD is GET, body and all,
// and a GET's body is never read. Every GET among the HEADs gets its own
// page, and no application connection ever carries two clients.
TEST_F(IsolationTest, ManyClientsMixingHeadAndGetEachGetTheirOwnPages)
{
    start({"BRINDLET_APP_METHODS=PUT"});
    start_iso("pages");
    const int rounds = 12;
    std::atomic<int> own{0}, other{0}, wrong{0};
    std::mutex mx;
    std::string first_wrong;
    in_parallel(4, [&](int c, int fd) {
        std::string me = "c" + std::to_string(c);
        for (int k = 0; k < rounds; k++) {
            std::string path = "/p/" + me + "/" + std::to_string(k);
            if (k % 3 == 2) {
                lab_send(fd, ask("HEAD", path, me));
                Reply h = lab_read_head(fd);
                if (h.status != 200 || lab_header(h, "Content-Length") != std::to_string(path.size() + 5))
                    wrong++;
                continue;
            }
            lab_send(fd, ask("GET", path, me));
            Reply r = lab_read_reply(fd);
            if (r.body == "page " + path) {
                own++;
            } else {
                (has(r.body, "/p/" + me + "/") ? wrong : other)++;
                std::lock_guard<std::mutex> g(mx);
                first_wrong = path + ": " + std::to_string(r.status) + " " + r.body;
            }
        }
    });
    EXPECT_EQ(other.load(), 0) << first_wrong;
    EXPECT_EQ(wrong.load(), 0) << first_wrong;
    EXPECT_EQ(own.load(), CLIENTS * rounds * 2 / 3);
    EXPECT_EQ(mixed_conns(), 0);
    // Connections were kept: a client's GETs rode on one until its HEAD.
    int conns = (int)clients_by_conn().size();
    EXPECT_LE(conns, CLIENTS * rounds / 3 + CLIENTS);
}

// A file store: each client stores its file and reads it back, round
// after round, on its kept connection; it only ever reads its own.
TEST_F(IsolationTest, ManyClientsStoringAndReadingBackFilesReadOnlyTheirOwn)
{
    start({"BRINDLET_APP_METHODS=PUT"});
    start_iso("store");
    const int rounds = 6;
    std::atomic<int> own{0}, bad{0};
    std::mutex mx;
    std::string first_bad;
    in_parallel(5, [&](int c, int fd) {
        std::string me = "c" + std::to_string(c);
        std::mt19937 rnd((unsigned)c);
        for (int k = 0; k < rounds; k++) {
            std::string body = me + "-" + std::to_string(k) + "-" + std::to_string(rnd());
            lab_send(fd, "PUT /f/" + me + " HTTP/1.1\r\nHost: unit7\r\nX-Client: " + me +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            Reply put = lab_read_reply(fd);
            lab_send(fd, ask("GET", "/f/" + me, me));
            Reply got = lab_read_reply(fd);
            if (put.status == 201 && got.body == body) {
                own++;
            } else {
                bad++;
                std::lock_guard<std::mutex> g(mx);
                first_bad = body + ": " + std::to_string(got.status) + " " + got.body;
            }
        }
    });
    EXPECT_EQ(bad.load(), 0) << first_bad;
    EXPECT_EQ(own.load(), CLIENTS * rounds);
    EXPECT_EQ(mixed_conns(), 0);
    EXPECT_LT((int)clients_by_conn().size(), CLIENTS * rounds);
}

// An application that answers each request twice, the second answer 1,
// 5 or 20 ms late, while clients come and go at random gaps: a late
// answer may meet its own client's next request, never anyone else's.
TEST_F(IsolationTest, LateSecondAnswersNeverReachAnotherClient)
{
    start();
    start_iso("faulty");
    const int rounds = 10;
    const int late_ms[] = {1, 5, 20};
    std::atomic<int> other{0}, answered{0};
    std::mutex mx;
    std::string first_other;
    in_parallel(6, [&](int c, int fd) {
        std::string me = "c" + std::to_string(c) + "-";
        std::mt19937 rnd((unsigned)c);
        for (int k = 0; k < rounds; k++) {
            std::string id = me + std::to_string(k);
            std::string fault = "X-Id: " + id + "\r\nX-Fault: late:" + std::to_string(late_ms[k % 3]) + "\r\n";
            if (lab_send(fd, ask("GET", "/late", me, fault)) != 0)
                break;
            Reply r = lab_read_reply(fd);
            if (r.status == 200 && r.body.compare(0, me.size(), me) != 0) {
                other++;
                std::lock_guard<std::mutex> g(mx);
                first_other = id + " got " + r.body;
            }
            answered += r.status == 200;
            usleep(rnd() % 30000);
        }
    });
    EXPECT_EQ(other.load(), 0) << first_other;
    EXPECT_GT(answered.load(), CLIENTS * rounds / 2);
    EXPECT_EQ(mixed_conns(), 0);
    // Late answers that stood on a kept connection when its client came
    // back were seen, and the connection was dropped.
    EXPECT_GT(stray_count(), 0);
}

// Each way an answer can leave bytes behind, or leave its end in doubt,
// ends the application connection with the exchange: the client's next
// request, sent at once, gets its own answer, and so does the one after.
// Late answers are caught by looking before a kept connection is used.
TEST_F(IsolationTest, WhatAnAnswerMayLeaveBehindNeverAnswersTheNextRequest)
{
    start({"BRINDLET_APP_METHODS=PUT OPTIONS DELETE"});
    start_iso("faulty");
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nX-Id: smuggled\r\nX-Fault: delay:100\r\n\r\n";
    const std::string with_body = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
    struct Row {
        const char *name;
        std::string method;
        std::string extra;                         // headers of the first request
        std::string body;
        int pause_ms;                              // before the body goes: the application answers meanwhile
        int status;
        int wait_ms;                               // before the next request
    };
    const Row rows[] = {
        {"late answer, 1 ms", "GET", "X-Fault: late:1\r\n", "", 0, 200, 150},
        {"late answer, 5 ms", "GET", "X-Fault: late:5\r\n", "", 0, 200, 150},
        {"late answer, 20 ms", "GET", "X-Fault: late:20\r\n", "", 0, 200, 150},
        {"body after an answer to HEAD", "HEAD", "X-Fault: body:100\r\n", "", 0, 200, 0},
        {"body after 204", "GET", "X-Fault: body:100\r\nX-Status: 204 No Content\r\n", "", 0, 204, 0},
        {"body after 304", "GET", "X-Fault: body:100\r\nX-Status: 304 Not Modified\r\n", "", 0, 304, 0},
        {"length and chunked together", "GET", "X-Fault: clte:100\r\n", "", 0, 200, 0},
        {"length given twice", "GET", "X-Fault: twolen:100\r\n", "", 0, 200, 0},
        {"application says close, stays and answers again", "GET",
         "X-Fault: late:100\r\nX-Answer-Header: Connection: close\r\n", "", 0, 200, 0},
        {"answer before the body was sent", "POST", "X-Fault: early:0\r\n" + with_body, smuggled, 500, 200, 0},
        {"GET body never read", "GET", "X-Fault: early:0\r\n" + with_body, smuggled, 0, 200, 0},
        {"OPTIONS body never read", "OPTIONS", "X-Fault: early:0\r\n" + with_body, smuggled, 0, 200, 0},
        {"DELETE body never read", "DELETE", "X-Fault: early:0\r\n" + with_body, smuggled, 0, 200, 0},
    };
    double stray_before = stray_count();
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string me = "r" + std::to_string(n++);
        int fd = lab_connect_from("127.0.7.1");
        ASSERT_GE(fd, 0);
        lab_send(fd, ask(row.method, "/first", me, "X-Id: " + me + "-a\r\n" + row.extra));
        if (row.pause_ms)
            usleep(row.pause_ms * 1000);
        if (!row.body.empty())
            lab_send(fd, row.body);
        Reply a = row.method == "HEAD" ? lab_read_head(fd) : lab_read_reply(fd);
        EXPECT_EQ(a.status, row.status);
        if (row.status == 200 && row.method != "HEAD") {
            EXPECT_EQ(a.body, me + "-a");
        }
        if (row.wait_ms)
            usleep(row.wait_ms * 1000);
        for (const char *next : {"-b", "-c"}) {
            lab_send(fd, ask("GET", "/next", me, "X-Id: " + me + next + "\r\n"));
            Reply r = lab_read_reply(fd);
            EXPECT_EQ(r.status, 200) << next;
            EXPECT_EQ(r.body, me + next);
            // Whatever the first answer left is due by now.
            if (next[1] == 'b')
                usleep(150000);
        }
        close(fd);
    }
    // Late answers were found on kept connections (one that came with the
    // first answer's bytes kept its connection from being kept at all).
    EXPECT_GE(stray_count() - stray_before, 1);
    lab_drain(&d);
    EXPECT_TRUE(has(d.log, "brindletd: application 127.0.0.1:8090: kept connection not clean: ")) << d.log;
}
