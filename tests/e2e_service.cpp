// The daemon under a service manager: what it says on the notification
// socket (ready, status, the watchdog's keep-alive, stopping), a hung
// serving loop falling silent, and the stop on SIGTERM that lets the
// exchanges in flight end before the process exits 0.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "front_lab.h"

// The manager's end of the notification socket: a datagram socket bound
// at a path, or in the abstract namespace when the name starts with '@'.
static int manager_socket(const std::string &name)
{
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, name.data(), name.size());
    // An abstract name starts with a zero byte; '@' is only its written form, so it is swapped
    // here while the daemon is still given the '@' spelling.
    if (name[0] == '@')
        a.sun_path[0] = '\0';
    // The length covers exactly the bytes of the name. In the abstract namespace every counted
    // byte is part of the name, so passing sizeof a would bind a different, zero-padded one.
    socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + name.size());
    if (bind(s, (struct sockaddr *)&a, len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The next message within the time, "" when none came.
static std::string next_message(int s, int timeout_ms)
{
    struct pollfd p = {s, POLLIN, 0};
    // A timeout and a poll error both come back as "", so callers can't tell them apart.
    if (poll(&p, 1, timeout_ms) <= 0)
        return "";
    // Each recv takes one whole datagram, so messages never run together; one longer than 512
    // bytes would be cut.
    char buf[512];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

// Messages received in the time, in order.
static std::vector<std::string> messages_for(int s, int ms)
{
    std::vector<std::string> out;
    long end = now_ms() + ms;
    // The wait is recomputed from a fixed end, so arrivals don't stretch the window: with ms =
    // 1200 and a message after 400, the next wait is at most 800. The full time is spent even when
    // messages come early.
    for (long left = ms; left > 0; left = end - now_ms()) {
        std::string m = next_message(s, (int)left);
        if (!m.empty())
            out.push_back(m);
    }
    return out;
}

// Compares whole datagrams: a keep-alive sent together with other lines would not count as
// "WATCHDOG=1".
static int count_of(const std::vector<std::string> &msgs, const std::string &m)
{
    int n = 0;
    for (const std::string &x : msgs)
        n += x == m;
    return n;
}

// Holds the manager's socket so that TearDown can close it when a failed ASSERT leaves a test
// early; -1 means none is open.
struct ServiceLab : FrontLab {
    int mgr = -1;

    void TearDown() override
    {
        if (mgr >= 0)
            close(mgr);
        FrontLab::TearDown();
    }

    // SIGTERM; the exit status, or -1 when it did not end in time.
    int stop_within(int ms)
    {
        kill(d.pid, SIGTERM);
        return lab_wait_exit(&d, ms);
    }
};

TEST_F(ServiceLab, ManagerHearsReadyKeepAlivesAndStopping)
{
    struct Row {
        const char *name;
        std::string socket;
    } rows[] = {
        {"socket on a path", work + "/notify"},
        {"abstract socket", "@brindlet-notify-" + std::to_string(getpid())},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Bound before the daemon starts, or its ready message would have nowhere to go.
        mgr = manager_socket(row.socket);
        ASSERT_GE(mgr, 0) << strerror(errno);
        start({"NOTIFY_SOCKET=" + row.socket, "WATCHDOG_USEC=400000"});
        EXPECT_EQ(next_message(mgr, 5000), "READY=1\nSTATUS=serving on port 80");
        // WATCHDOG_USEC is in microseconds, so 400000 is 0.4 s and this window spans three
        // periods; two keep-alives are enough to pass.
        std::vector<std::string> idle = messages_for(mgr, 1200);
        EXPECT_GE(count_of(idle, "WATCHDOG=1"), 2) << "an idle daemon keeps the watchdog fed";
        EXPECT_EQ(count_of(idle, "WATCHDOG=1"), (int)idle.size());
        EXPECT_EQ(stop_within(3000), 0) << d.log;
        // Keep-alives sent before the stop may still be queued, so the stopping message is counted
        // among the rest, not expected first.
        std::vector<std::string> last = messages_for(mgr, 300);
        EXPECT_EQ(count_of(last, "STOPPING=1\nSTATUS=finishing the exchanges in flight"), 1);
        close(mgr);
        // Keeps TearDown from closing the same number twice, when it might already belong to
        // another descriptor.
        mgr = -1;
    }
}

TEST_F(ServiceLab, StalledLoopStopsTheKeepAlivesAndAMovingOneResumesThem)
{
    std::string stall = work + "/stall";
    mgr = manager_socket(work + "/notify");
    ASSERT_GE(mgr, 0);
    start({"NOTIFY_SOCKET=" + work + "/notify", "WATCHDOG_USEC=400000", "BRINDLET_TEST_STALL_FILE=" + stall});
    ASSERT_EQ(next_message(mgr, 5000), "READY=1\nSTATUS=serving on port 80");
    write_file(stall, "");
    messages_for(mgr, 500);                        // the keep-alive of the last beat may still come
    // 1500 ms is more than three watchdog periods, so silence can't be just the gap between two
    // beats.
    EXPECT_EQ(count_of(messages_for(mgr, 1500), "WATCHDOG=1"), 0) << "a stalled loop must fall silent";
    unlink(stall.c_str());
    EXPECT_GE(count_of(messages_for(mgr, 1000), "WATCHDOG=1"), 1);
    EXPECT_EQ(lab_exchange(lab_get("/")).status, 200);
}

TEST_F(ServiceLab, WatchdogMeantForAnotherProcessIsLeftAlone)
{
    mgr = manager_socket(work + "/notify");
    ASSERT_GE(mgr, 0);
    // Process 1 is not the daemon, so the watchdog settings aren't meant for it; readiness is
    // still announced.
    start({"NOTIFY_SOCKET=" + work + "/notify", "WATCHDOG_USEC=200000", "WATCHDOG_PID=1"});
    ASSERT_EQ(next_message(mgr, 5000), "READY=1\nSTATUS=serving on port 80");
    EXPECT_EQ(count_of(messages_for(mgr, 800), "WATCHDOG=1"), 0);
}

TEST_F(ServiceLab, StopLetsASlowUploadFinishAndClosesTheIdle)
{
    start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    start();
    // A keep-alive connection between requests, and an upload half sent.
    int idle = lab_connect();
    ASSERT_GE(idle, 0);
    ASSERT_EQ(lab_send(idle, lab_get("/")), 0);
    ASSERT_EQ(lab_read_reply(idle).status, 200);
    int up = lab_connect();
    ASSERT_GE(up, 0);
    std::string half(10000, 'a');
    ASSERT_EQ(lab_send(up, "POST /upload HTTP/1.1\r\nHost: unit7\r\nContent-Length: 20000\r\n\r\n" + half), 0);
    long end = now_ms() + 5000;
    // The upload must have reached the app before the signal, or the stop could come before there
    // is an exchange in flight.
    while (app_conns() < 1 && now_ms() < end)
        usleep(20000);
    ASSERT_EQ(app_conns(), 1);

    kill(d.pid, SIGTERM);
    EXPECT_TRUE(lab_closed(idle, 2000)) << "a connection between requests ends at the stop";
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: stopping; no new connections\n", 2000)) << d.log;
    EXPECT_FALSE(lab_port_open("127.0.0.1", 80)) << "no new client after the stop";
    // Holds the upload open well into the stop, so the daemon has to wait for the second 10000
    // bytes of the announced 20000.
    usleep(500000);
    ASSERT_EQ(lab_send(up, half), 0);
    Reply r = lab_read_reply(up);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(app_req(1, "body").size(), 20000u);
    EXPECT_EQ(lab_wait_exit(&d, 3000), 0) << d.log;
    EXPECT_TRUE(has(d.log, "brindletd: stopped\n")) << d.log;
    close(idle);
    close(up);
}

TEST_F(ServiceLab, ExchangeThatNeverEndsIsClosedAtTheEndOfTheGrace)
{
    start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    start();
    int up = lab_connect();
    ASSERT_GE(up, 0);
    // Only 3 of 100000 bytes are ever sent, so the exchange can't complete by itself.
    ASSERT_EQ(lab_send(up, "POST /upload HTTP/1.1\r\nHost: unit7\r\nContent-Length: 100000\r\n\r\nabc"), 0);
    long end = now_ms() + 5000;
    while (app_conns() < 1 && now_ms() < end)
        usleep(20000);
    long t0 = now_ms();
    // The 15 s limit lies beyond the 12 s bound below, so a late exit is still measured; running
    // out the grace must also end in status 0.
    EXPECT_EQ(stop_within(15000), 0) << d.log;
    long took = now_ms() - t0;
    EXPECT_GE(took, 9000) << "the exchange in flight has its grace";
    EXPECT_LE(took, 12000);
    EXPECT_TRUE(lab_closed(up, 1000));
    close(up);
}
