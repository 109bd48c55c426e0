// The daemon as a whole, front-door role: its start line and identity,
// the configuration folder, the root and unsupported-method answers, and
// the connection handling under good, persistent, hostile and many clients.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "fake_plate.h"
#include "lab.h"
#include "response.h"

static const char ROOT_BODY[] = "Tarquell\n";
static const char GET_ROOT[] = "GET / HTTP/1.1\r\nHost: unit\r\n\r\n";
static const size_t LINE_LIMIT = 8299; // bytes a line may hold before its LF

// Bit-by-bit CRC-32 (reflected 0xEDB88320), independent of the daemon's table.
static uint32_t ref_crc32(const void *data, size_t len)
{
    const unsigned char *p = (const unsigned char *)data;
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

// Complete responses at the front of a byte stream, bodies by Content-Length.
static std::vector<std::string> split_replies(const std::string &s)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t he = s.find("\r\n\r\n", at);
        if (he == std::string::npos)
            break;
        std::string head = s.substr(at, he + 4 - at);
        size_t cl = head.find("\r\nContent-Length: ");
        size_t body = cl == std::string::npos ? 0 : strtoul(head.c_str() + cl + 18, nullptr, 10);
        if (he + 4 + body > s.size())
            break;
        out.push_back(s.substr(at, he + 4 + body - at));
        at = he + 4 + body;
    }
    return out;
}

// Reads until `want` complete responses arrived, the peer closed, or the
// time ran out. *closed tells whether the peer closed.
static std::string read_stream(int fd, size_t want, int timeout_ms, int *closed)
{
    return lab_read_all(fd, timeout_ms, closed,
                        [want](const std::string &acc) { return split_replies(acc).size() >= want; });
}

static std::string env_key(const std::string &e)
{
    return e.substr(0, e.find('='));
}

class Base : public testing::Test {
protected:
    LabDaemon d = {-1, -1, ""};
    FakeI2c fake = {-1, "", "", ""};
    std::string cfg;

    void SetUp() override { cfg = test_tmpdir("base"); }

    void TearDown() override
    {
        stop();
        fake_i2c_stop(&fake);
        if (cfg.compare(0, 5, "/tmp/") == 0)
            lab_run("rm -rf '" + cfg + "'");
    }

    // Stops the daemon and fails on any sanitizer report in its log.
    void stop()
    {
        if (d.pid <= 0 && d.err_fd < 0)
            return;
        lab_stop(&d);
        EXPECT_TRUE(lab_sanitizer_clean(d.log)) << d.log;
    }

    // Starts the daemon with a fixed fallback identity and no plate;
    // entries of `extra` replace those defaults by name.
    ::testing::AssertionResult start(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> env = {
            "BRINDLET_CONFIG_DIR=" + cfg,
            "BRINDLET_PLATE_DEV=" + cfg + "/no-plate",
            "BRINDLET_UNIT_NAME=Press-7",
            "BRINDLET_UNIT_MAC=AA:BB:CC:00:11:22",
            // The requests here name the unit "unit".
            "BRINDLET_HOSTS=unit",
        };
        for (const std::string &e : extra) {
            int replaced = 0;
            for (std::string &have : env)
                if (env_key(have) == env_key(e)) {
                    have = e;
                    replaced = 1;
                }
            if (!replaced)
                env.push_back(e);
        }
        if (lab_start(&d, env) != 0) {
            lab_stop(&d);
            return ::testing::AssertionFailure() << "daemon did not listen; log:\n" << d.log;
        }
        return ::testing::AssertionSuccess();
    }

    std::string start_line()
    {
        lab_wait_log(&d, "\n", 5000);
        return d.log.substr(0, d.log.find('\n'));
    }
};

TEST_F(Base, StartLineNamesRoleAndFallbackIdentity)
{
    struct Row {
        const char *role;          // BRINDLET_ROLE, null for unset
        const char *logged;
    };
    const Row rows[] = {
        {nullptr, "frontdoor"},
        {"", "frontdoor"},
        {"Router", "Router"},
        {"gateway", "gateway"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.role ? row.role : "(unset)");
        std::vector<std::string> env;
        if (row.role)
            env.push_back(std::string("BRINDLET_ROLE=") + row.role);
        ASSERT_TRUE(start(env));
        EXPECT_EQ(std::string("brindletd: role=") + row.logged +
                      " unit=Press-7 mac=aa:bb:cc:00:11:22 [FALLBACK \xe2\x80\x94 no valid identity plate]",
                  start_line());
        // Every role but "router" is the front door.
        Reply r = lab_exchange(GET_ROOT);
        EXPECT_EQ(200, r.status);
        EXPECT_EQ(ROOT_BODY, r.body);
        stop();
    }
}

TEST_F(Base, ConfigFolderChainIsCreated)
{
    mode_t mask = umask(0);
    umask(mask);
    std::string dir = cfg + "/a/b/c";
    ASSERT_TRUE(start({"BRINDLET_CONFIG_DIR=" + dir}));
    // The folders above it are ordinary; the settings folder is the
    // daemon's alone.
    struct {
        std::string path;
        mode_t mode;
    } want[] = {{cfg + "/a", 0755 & ~mask}, {cfg + "/a/b", 0755 & ~mask}, {dir, 0700}};
    for (const auto &w : want) {
        SCOPED_TRACE(w.path);
        struct stat st;
        ASSERT_EQ(0, stat(w.path.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(w.mode, st.st_mode & 07777);
    }
}

// The plate is read through the real system calls, in 32-byte pieces as
// an I2C adapter would hand them out; copy 1 is damaged, so copy 2 names
// the unit, and the name and MAC overrides are ignored.
TEST_F(Base, StartLineFromIdentityPlate)
{
    unsigned char img[PLATE_BYTES];
    memset(img, 0xFF, sizeof img);
    const PlateCopy press = {1, 5, {0x00, 0x14, 0x2D, 0x0A, 0xBB, 0x0C}, "press"};
    plate_put(img, 160, press, ref_crc32);
    plate_put(img, 192, press, ref_crc32);
    img[160 + 12] ^= 0x20;
    ASSERT_EQ(0, fake_i2c_start(&fake, img, {"--chunk", "32"}));
    ASSERT_TRUE(start({"BRINDLET_PLATE_DEV=" + fake.dev}));
    EXPECT_EQ("brindletd: role=frontdoor unit=pressBB0C mac=00:14:2d:0a:bb:0c "
              "[identity plate (copy @0xC0)]",
              start_line());
}

TEST_F(Base, RootAnswersPlainText)
{
    ASSERT_TRUE(start());
    const std::regex date("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                          "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT");
    for (const char *target : {"/", "/?x=1"}) {
        SCOPED_TRACE(target);
        Reply r = lab_exchange(std::string("GET ") + target + " HTTP/1.1\r\nHost: unit\r\n\r\n");
        ASSERT_EQ(200, r.status) << r.head;
        EXPECT_EQ(0u, r.head.find("HTTP/1.1 200 OK\r\n"));
        std::vector<std::string> names;
        for (const auto &h : r.headers)
            names.push_back(h.first);
        EXPECT_EQ((std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                            "Cache-Control", "X-Frame-Options", "Content-Security-Policy",
                                            "X-Content-Type-Options"}),
                  names);
        EXPECT_EQ("DENY", lab_header(r, "X-Frame-Options"));
        EXPECT_EQ("frame-ancestors 'none'", lab_header(r, "Content-Security-Policy"));
        EXPECT_EQ("nosniff", lab_header(r, "X-Content-Type-Options"));
        EXPECT_EQ(SERVER_NAME, lab_header(r, "Server"));
        EXPECT_TRUE(std::regex_match(lab_header(r, "Date"), date)) << lab_header(r, "Date");
        EXPECT_EQ("text/plain; charset=utf-8", lab_header(r, "Content-Type"));
        EXPECT_EQ("9", lab_header(r, "Content-Length"));
        EXPECT_EQ("no-store", lab_header(r, "Cache-Control"));
        EXPECT_EQ(ROOT_BODY, r.body);
    }
}

// Anything but GET, HEAD and POST is refused and ends the connection, even with
// a further request already sent behind it.
TEST_F(Base, OtherMethodsRefusedAndClosed)
{
    ASSERT_TRUE(start());
    struct Row {
        const char *method;
        const char *shown;
    };
    const Row rows[] = {
        {"OPTIONS", "OPTIONS"},
        {"get", "get"},
        {"DELETE", "DELETE"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNO"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.method);
        int fd = lab_connect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, lab_send(fd, std::string(row.method) + " / HTTP/1.1\r\nHost: unit\r\n\r\n" +
                                      GET_ROOT));
        int closed;
        std::string all = read_stream(fd, (size_t)-1, 5000, &closed);
        close(fd);
        EXPECT_TRUE(closed);
        std::vector<std::string> replies = split_replies(all);
        ASSERT_EQ(1u, replies.size()) << all;
        std::string body = std::string("Unsupported method ('") + row.shown + "')";
        const std::string &rep = replies[0];
        EXPECT_EQ(0u, rep.find("HTTP/1.1 501 Not Implemented\r\nServer: " + std::string(SERVER_NAME) + "\r\n"));
        EXPECT_NE(std::string::npos,
                  rep.find("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n"))
            << rep;
        EXPECT_EQ(body, rep.substr(rep.size() - body.size()));
    }
}

TEST_F(Base, PersistentConnections)
{
    ASSERT_TRUE(start());
    struct Row {
        const char *name;
        const char *request;
        int stays_open;
    };
    const Row rows[] = {
        {"HTTP/1.1", "GET / HTTP/1.1\r\nHost: unit\r\n\r\n", 1},
        {"HTTP/1.1, bare LF line ends", "GET / HTTP/1.1\nHost: unit\n\n", 1},
        {"HTTP/1.1 with Connection: close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 0},
        {"HTTP/1.0 with Connection: Keep-Alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int fd = lab_connect();
        ASSERT_GE(fd, 0);
        // Three requests in one go: a persistent connection answers all.
        std::string three = std::string(row.request) + row.request + row.request;
        ASSERT_EQ(0, lab_send(fd, three));
        int closed;
        std::vector<std::string> replies =
            split_replies(read_stream(fd, row.stays_open ? 3 : (size_t)-1, 5000, &closed));
        EXPECT_EQ(row.stays_open ? 3u : 1u, replies.size());
        EXPECT_EQ(!row.stays_open, closed);
        // Only an HTTP/1.0 client needs telling that its connection is kept.
        int http10 = strstr(row.request, "HTTP/1.0") != nullptr;
        for (const std::string &rep : replies) {
            EXPECT_EQ(0u, rep.find("HTTP/1.1 200 OK\r\n"));
            EXPECT_EQ(http10 && row.stays_open, rep.find("\r\nConnection: keep-alive\r\n") != std::string::npos);
            EXPECT_EQ(http10 && row.stays_open, rep.find("\r\nConnection:") != std::string::npos);
        }
        if (row.stays_open) {
            ASSERT_EQ(0, lab_send(fd, GET_ROOT));
            Reply r = lab_read_reply(fd);
            EXPECT_EQ(200, r.status);
        }
        close(fd);
    }
}

// Input the parser must refuse: the connection closes with nothing sent.
// A request that cannot be read safely is answered with the reason and
// the connection closed: what follows it is never taken as a request.
TEST_F(Base, MalformedInputIsAnsweredAndClosed)
{
    ASSERT_TRUE(start());
    std::string long_query(LINE_LIMIT + 1 - strlen("GET /? HTTP/1.1\r"), 'a');
    std::string long_value(LINE_LIMIT + 1 - strlen("X-Long: \r"), 'v');
    std::string many;
    for (int i = 0; i < 64; i++)
        many += "X-H" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    struct Row {
        const char *name;
        std::string bytes;
        int status;
    };
    const Row rows[] = {
        {"no version", "GET /\r\n\r\n", 400},
        {"single word", "GET\r\n\r\n", 400},
        {"five blank lines first", "\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: press-7\r\nHost: press-7\r\n\r\n", 400},
        {"a Host that is a list", "GET / HTTP/1.1\r\nHost: press-7, evil.example\r\n\r\n", 400},
        {"the asterisk with GET", "GET * HTTP/1.1\r\n\r\n", 400},
        {"HTTP/1.0 with a transfer coding",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"request line of 8300 bytes", "GET /?" + long_query + " HTTP/1.1\r\n\r\n", 414},
        {"header line of 8300 bytes", "GET / HTTP/1.1\r\nX-Long: " + long_value + "\r\n\r\n", 431},
        {"65 headers", "GET / HTTP/1.1\r\nHost: unit\r\n" + many + "\r\n", 431},
        {"Content-Length beyond the 64th header", "GET / HTTP/1.1\r\n" + many + "Content-Length: 5\r\n\r\n", 431},
        {"bare CR in the request line", "GET /a\rb HTTP/1.1\r\n\r\n", 400},
        {"bare CR in a header", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", 400},
        {"NUL in the request line", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), 400},
        {"NUL in a header", std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 29), 400},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int fd = lab_connect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, lab_send(fd, row.bytes + GET_ROOT));
        int closed;
        std::vector<std::string> replies = split_replies(read_stream(fd, (size_t)-1, 5000, &closed));
        close(fd);
        EXPECT_TRUE(closed);
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(0u, replies[0].find("HTTP/1.1 " + std::to_string(row.status) + " ")) << replies[0];
    }
    EXPECT_EQ(200, lab_exchange(GET_ROOT).status);
}

TEST_F(Base, LimitsThatStillServe)
{
    ASSERT_TRUE(start());
    std::string value(LINE_LIMIT - strlen("X-Long: \r"), 'v');
    std::string many;
    for (int i = 0; i < 63; i++)
        many += "X-H" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    struct Row {
        const char *name;
        std::string bytes;
        size_t replies;
    };
    const Row rows[] = {
        {"request line of 8299 bytes", "GET /?" + std::string(8000, 'a') + " HTTP/1.1\r\n\r\n", 1},
        {"header line of 8299 bytes", "GET / HTTP/1.1\r\nX-Long: " + value + "\r\n\r\n", 1},
        {"64 headers", "GET / HTTP/1.1\r\nHost: unit\r\n" + many + "\r\n", 1},
        {"absolute-form target", "GET http://press-7/?q HTTP/1.1\r\n\r\n", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int fd = lab_connect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, lab_send(fd, row.bytes));
        int closed;
        std::vector<std::string> replies = split_replies(read_stream(fd, row.replies, 10000, &closed));
        close(fd);
        ASSERT_EQ(row.replies, replies.size());
        for (const std::string &rep : replies)
            EXPECT_EQ(0u, rep.find("HTTP/1.1 200 OK\r\n")) << rep;
    }
}

// The host an absolute-form target names is the request's host, for the
// check of which names this unit answers to as for anything else.
TEST_F(Base, AbsoluteFormNamesTheHost)
{
    ASSERT_TRUE(start());
    struct Row {
        const char *name;
        std::string bytes;
        int status;
    };
    const Row rows[] = {
        {"another host in the target", "GET http://evil.example/ HTTP/1.1\r\nHost: press-7\r\n\r\n", 421},
        {"this unit in the target", "GET http://press-7/ HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200},
        {"empty lines before it", "\r\n\r\nGET http://press-7/ HTTP/1.1\r\n\r\n", 200},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(lab_exchange(row.bytes).status, row.status);
    }
}

// Clients that send a pile of requests and go away while the answers are
// being written: the writes fail, the daemon lives on.
TEST_F(Base, VanishingClientsLeaveServerRunning)
{
    ASSERT_TRUE(start());
    std::string pile;
    for (int i = 0; i < 2000; i++)
        pile += GET_ROOT;
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        int fd = lab_connect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, lab_send(fd, pile));
        // Wait for the first answers, then close with them unread: the
        // kernel resets the connection under the server's writes.
        struct pollfd pfd = {fd, POLLIN, 0};
        poll(&pfd, 1, 5000);
        close(fd);
    }
    EXPECT_EQ(-1, lab_wait_exit(&d, 200)) << "daemon ended; log:\n" << d.log;
    Reply r = lab_exchange(GET_ROOT);
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(ROOT_BODY, r.body);
}

TEST_F(Base, HundredConcurrentConnections)
{
    // All from one address: its own share is raised to let them in.
    ASSERT_TRUE(start({"BRINDLET_MAX_CONNECTIONS_PER_CLIENT=100"}));
    const int n = 100;
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        int fd = lab_connect();
        ASSERT_GE(fd, 0) << "connection " << i;
        fds.push_back(fd);
    }
    // All are open at once before the first request goes out.
    for (int fd : fds)
        ASSERT_EQ(0, lab_send(fd, GET_ROOT));
    int answered = 0;
    for (int fd : fds) {
        Reply r = lab_read_reply(fd, 10000);
        if (r.status == 200 && r.body == ROOT_BODY)
            answered++;
        close(fd);
    }
    EXPECT_EQ(n, answered);
}
