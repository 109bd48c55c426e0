// The service manager's notify protocol as a manager hears it: one
// datagram per state, to the socket NOTIFY_SOCKET names, nothing without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "notify.h"
#include "testutil.h"

// A datagram socket bound at path (a leading '@': the abstract namespace).
static int manager_socket(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.data(), path.size());
    if (path[0] == '@')
        a.sun_path[0] = '\0';
    socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + path.size());
    if (s < 0 || bind(s, (struct sockaddr *)&a, len) != 0)
        return -1;
    set_rcv_timeout(s, 5);
    return s;
}

TEST(Notify, EachStateIsOneDatagramToTheManager)
{
    std::string dir = test_tmpdir("notify");
    std::string abstract = "@brindlet-notify-" + std::to_string(getpid());
    for (const std::string &path : {dir + "/notify.sock", abstract}) {
        SCOPED_TRACE(path);
        int s = manager_socket(path);
        ASSERT_GE(s, 0);
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
        EXPECT_EQ(notify_send("READY=1\nSTATUS=serving on port 80"), 0);
        EXPECT_EQ(notify_send("WATCHDOG=1"), 0);
        char buf[256];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "READY=1\nSTATUS=serving on port 80");
        n = recv(s, buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "WATCHDOG=1");
        close(s);
    }
    unsetenv("NOTIFY_SOCKET");
}

TEST(Notify, NoManagerIsNoFailureAndABadAddressIsOne)
{
    struct Row {
        const char *name;
        const char *socket;                        // null: unset
        int rc;
    } rows[] = {
        {"unset", nullptr, 0},
        {"empty", "", 0},
        {"relative path", "run/notify", -1},
        {"nobody listens there", "/nonexistent/brindlet/notify", -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.socket)
            setenv("NOTIFY_SOCKET", row.socket, 1);
        else
            unsetenv("NOTIFY_SOCKET");
        EXPECT_EQ(notify_send("READY=1"), row.rc);
    }
    unsetenv("NOTIFY_SOCKET");
}

TEST(Notify, NoWatchdogAndNoStopUntilAsked)
{
    unsetenv("WATCHDOG_USEC");
    EXPECT_EQ(notify_tick_ms(), -1);
    EXPECT_EQ(notify_stopping(), 0);
}

// The watchdog is armed by a WATCHDOG_USEC that is a whole positive number
// of microseconds, unless WATCHDOG_PID names another process; a value that
// is not a whole number counts as absent, never as 0 or as its first digits.
TEST(Notify, WatchdogOnlyForAWholePeriodMeantForThisProcess)
{
    const std::string other = std::to_string((long)getpid() + 1);
    struct Row {
        const char *name;
        const char *usec;                          // null: unset
        const char *pid;                           // null: unset
    } rows[] = {
        {"no period", nullptr, nullptr},
        {"an empty period", "", nullptr},
        {"a period and more", "4000000x", nullptr},
        {"a blank before the period", " 4000000", nullptr},
        {"a negative period", "-1", nullptr},
        {"a zero period", "0", nullptr},
        {"a period past a long long", "99999999999999999999999", nullptr},
        {"meant for another process", "4000000", other.c_str()},
    };
    unsetenv("NOTIFY_SOCKET");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.usec)
            setenv("WATCHDOG_USEC", row.usec, 1);
        else
            unsetenv("WATCHDOG_USEC");
        if (row.pid)
            setenv("WATCHDOG_PID", row.pid, 1);
        else
            unsetenv("WATCHDOG_PID");
        notify_watchdog_start();
        EXPECT_EQ(notify_tick_ms(), -1);
    }
    // Last, as it starts the watchdog's thread for good: a pid that is
    // not a whole number is absent, so the watchdog is this process's.
    setenv("WATCHDOG_USEC", "4000000", 1);
    setenv("WATCHDOG_PID", (other + "x").c_str(), 1);
    notify_watchdog_start();
    EXPECT_EQ(notify_tick_ms(), 1000);             // four beats a period
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}
