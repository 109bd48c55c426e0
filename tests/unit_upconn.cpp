// The application's connections as the door checks them, and the health
// probe against a real listener on 127.0.0.1:8090 inside a private
// network namespace (never the machine's own port).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "testutil.h"
#include "upconn.h"

TEST(UpConn, OnlyRunningOutOfDescriptorsIsNoDescriptorLeft)
{
    struct Row {
        int err;
        int no_fd;
    } rows[] = {{EMFILE, 1}, {ENFILE, 1}, {ECONNREFUSED, 0}, {ETIMEDOUT, 0}, {ENOMEM, 0}, {0, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.err);
        EXPECT_EQ(upconn_no_fd(row.err), row.no_fd);
    }
}

// A kept connection is used again only when the application left nothing
// on it and has not closed it.
TEST(UpConn, AKeptConnectionIsCleanOnlyWithNothingLeftOnIt)
{
    struct Row {
        const char *name;
        const char *left;                          // null: the far end closed
        int clean;
    } rows[] = {{"nothing left", "", 1}, {"stray bytes", "HTTP/1.1 200 OK\r\n", 0}, {"closed", nullptr, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        if (row.left && *row.left) {
            ASSERT_GT(send(sv[1], row.left, strlen(row.left), 0), 0);
        }
        if (!row.left)
            close(sv[1]);
        EXPECT_EQ(upconn_idle_clean(sv[0]), row.clean);
        close(sv[0]);
        if (row.left)
            close(sv[1]);
    }
}

// In a fresh network namespace: lo up, then what the probe says of an
// application answering `reply` (null: nothing listens).
static std::string probe_with(const char *reply)
{
    return in_private_ns({}, 1, [reply] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        strcpy(ifr.ifr_name, "lo");
        if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
            return std::string("!lo");
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
            return std::string("!lo up");
        close(s);
        std::thread app;
        int l = -1;
        if (reply) {
            l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in a;
            memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_port = htons(8090);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(l, (struct sockaddr *)&a, sizeof a) != 0 || listen(l, 4) != 0)
                return std::string("!listen");
            app = std::thread([l, reply] {
                int c = accept(l, nullptr, nullptr);
                char buf[512];
                if (c >= 0 && recv(c, buf, sizeof buf, 0) > 0 && send(c, reply, strlen(reply), 0) > 0)
                    close(c);
            });
        }
        upconn_init();
        std::string out = std::to_string(upconn_healthy());
        if (app.joinable())
            app.join();
        if (l >= 0)
            close(l);
        return out;
    });
}

TEST(UpConn, HealthProbeHearsTheApplicationsStatus)
{
    SKIP_UNLESS_ROOT();
    struct Row {
        const char *name;
        const char *reply;
        const char *healthy;
    } rows[] = {
        {"nothing listens", nullptr, "0"},
        {"200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "1"},
        {"503", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", "0"},
        {"not HTTP", "hello\r\n", "0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(probe_with(row.reply), row.healthy);
    }
}
