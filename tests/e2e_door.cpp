// The front door under siege, end to end: silent and idle sockets, many
// from one address, trickled bodies, held streams, refusals with input
// still coming, descriptors running out and a stalled tunnel. Small caps
// and short test-only limits stand in for the real ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "front_lab.h"
#include "lab.h"

static const char BUSY_TEXT[] = "server busy, try again.\n";
static const char SWITCH_REPLY[] =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
static const char UPGRADE_HEAD[] = "Connection: Upgrade\r\nUpgrade: websocket\r\n";


// 127.a.b.c for n = a<<16 | b<<8 | c: tests can be many addresses.
static std::string addr_of(int n)
{
    return "127." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
           std::to_string(n & 255);
}

// A client connection from 127.0.0.n (and beyond, see addr_of).
static int connect_from(int n)
{
    return lab_connect_from(addr_of(n).c_str());
}

// One request on a fresh connection from 127.0.0.n.
static Reply exchange_from(int n, const std::string &bytes, int timeout_ms = 5000)
{
    return lab_exchange_from(addr_of(n).c_str(), bytes, timeout_ms);
}

// CPU ticks (user and system) a process has used so far.
static long cpu_ticks(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return -1;
    std::vector<std::string> f;
    size_t p = at + 2;
    while (p < stat.size() && f.size() < 15) {
        size_t e = stat.find(' ', p);
        f.push_back(stat.substr(p, e - p));
        p = e == std::string::npos ? stat.size() : e + 1;
    }
    // After the name: state(0) ... utime(11) stime(12).
    return f.size() > 12 ? atol(f[11].c_str()) + atol(f[12].c_str()) : -1;
}

// Milliseconds the threads of a process have been running or ready to run
// (on a processor or waiting in its queue). A thread that spins is ready
// all the time however busy the machine, where its CPU time shrinks with
// its share; a resting one is neither.
static long runnable_ms(pid_t pid)
{
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(base.c_str());
    if (!d)
        return -1;
    long long ns = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        long long run = 0, wait = 0;
        std::string st = read_file(base + "/" + e->d_name + "/schedstat");
        if (sscanf(st.c_str(), "%lld %lld", &run, &wait) == 2)
            ns += run + wait;
    }
    closedir(d);
    return (long)(ns / 1000000);
}

struct DoorTest : FrontLab {
    std::vector<int> fds;

    // A connection from 127.0.0.n that the test closes at its end.
    int held(int n)
    {
        int fd = connect_from(n);
        fds.push_back(fd);
        return fd;
    }

    // Both slots of a cap of 2 in an exchange: two login forms from their own
    // addresses, each short of its last bytes. Returns those bytes ("" if a
    // form could not be sent).
    std::string fill_with_forms(int busy[2])
    {
        std::string form = lab_post("/network/login", "password=0000");
        for (int i = 0; i < 2; i++) {
            busy[i] = held(2 + i);
            if (lab_send(busy[i], form.substr(0, form.size() - 4)) != 0)
                return "";
        }
        return form.substr(form.size() - 4);
    }

    void TearDown() override
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
        FrontLab::TearDown();
    }
};

/* ---- the head deadline and making room ---- */

// Silent sockets at the cap do not keep a technician out: the one that
// has waited longest is closed for the newcomer, and none outlives the
// head deadline counted from its accept.
TEST_F(DoorTest, SilentSocketsNeitherHoldTheCapNorOutliveTheHeadDeadline)
{
    start({"BRINDLET_MAX_CONNECTIONS=4", "BRINDLET_TEST_HEAD_MS=3000"});
    int silent[4];
    for (int i = 0; i < 4; i++) {
        silent[i] = held(2 + i);
        ASSERT_GE(silent[i], 0);
        usleep(50000);
    }
    Reply r = exchange_from(10, lab_get("/"), 2000);
    EXPECT_EQ(r.body, "Tarquell\n");
    // The oldest silent socket made room; the others wait on.
    EXPECT_TRUE(lab_closed(silent[0], 1000));
    EXPECT_FALSE(lab_closed(silent[3], 200));
    // Nothing was ever sent on them: they end unanswered at the deadline.
    long t0 = now_ms();
    EXPECT_TRUE(lab_closed(silent[3], 6000));
    EXPECT_LT(now_ms() - t0, 6000);
}

// Idle keep-alive connections give way oldest first; the rest stay usable.
TEST_F(DoorTest, IdleKeepAliveConnectionsGiveWayOldestFirst)
{
    start({"BRINDLET_MAX_CONNECTIONS=4"});
    int idle[4];
    for (int i = 0; i < 4; i++) {
        idle[i] = held(2);
        lab_send(idle[i], lab_get("/"));
        ASSERT_EQ(lab_read_reply(idle[i]).body, "Tarquell\n");
        usleep(50000);
    }
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(exchange_from(3, lab_get("/"), 2000).body, "Tarquell\n") << i;
    EXPECT_TRUE(lab_closed(idle[0], 1000));
    lab_send(idle[3], lab_get("/"));
    EXPECT_EQ(lab_read_reply(idle[3]).body, "Tarquell\n");
}

// Every slot is in an exchange (two login forms whose bodies are still
// coming), so a newcomer waits in the backlog. As soon as the forms are
// answered their connections go idle, and an idle connection is one the
// door may close: the newcomer is served then, not when an idle client
// finally leaves at the idle limit.
TEST_F(DoorTest, AnExchangeGoingIdleMakesRoomForAWaitingClient)
{
    start({"BRINDLET_MAX_CONNECTIONS=2"});
    int busy[2];
    std::string rest = fill_with_forms(busy);
    ASSERT_FALSE(rest.empty());
    usleep(300000);
    int newcomer = held(5);
    ASSERT_EQ(lab_send(newcomer, lab_get("/")), 0);
    EXPECT_EQ(lab_read_reply(newcomer, 500).status, -1);
    for (int fd : busy) {
        ASSERT_EQ(lab_send(fd, rest), 0);
        Reply r = lab_read_reply(fd);
        EXPECT_EQ(r.status, 200);
        EXPECT_FALSE(r.closed);
    }
    // Far below the idle limit of 300 s.
    Reply r = lab_read_reply(newcomer, 10000);
    EXPECT_EQ(r.body, "Tarquell\n");
}

// A wake-up is spent once: every slot in an exchange, a newcomer waiting,
// one exchange going idle makes room for it. Once it holds its slot (not
// yet having sent a word, so its slot could be made room of again) the
// loop waits quietly rather than waking over and over for old news.
TEST_F(DoorTest, AWakeUpIsSpentOnceThenTheLoopRests)
{
    start({"BRINDLET_MAX_CONNECTIONS=2"});
    int busy[2];
    std::string rest = fill_with_forms(busy);
    ASSERT_FALSE(rest.empty());
    usleep(300000);
    int newcomer = held(5);
    usleep(300000);
    ASSERT_EQ(lab_send(busy[0], rest), 0);
    EXPECT_EQ(lab_read_reply(busy[0]).status, 200);
    // The idle one was closed for the newcomer.
    EXPECT_TRUE(lab_closed(busy[0], 5000));
    sleep(1);
    long before = runnable_ms(d.pid);
    sleep(3);
    long after = runnable_ms(d.pid);
    ASSERT_GE(before, 0);
    // Near zero: ready to run under a tenth of the three seconds.
    EXPECT_LT(after - before, 300) << "ms " << (after - before);
    ASSERT_EQ(lab_send(newcomer, lab_get("/")), 0);
    EXPECT_EQ(lab_read_reply(newcomer, 10000).body, "Tarquell\n");
    ASSERT_EQ(lab_send(busy[1], rest), 0);
    EXPECT_EQ(lab_read_reply(busy[1]).status, 200);
}

// Held exchanges with the application are never closed for room, and
// they may fill the cap only less its reserve: the next application
// request hears "server busy" while the daemon's own pages still answer.
TEST_F(DoorTest, HeldApplicationExchangesLeaveTheReserveForTheDaemonsPages)
{
    start({"BRINDLET_MAX_CONNECTIONS=4"});
    start_app_reply(SWITCH_REPLY, "hold");
    int tunnel[3];
    for (int i = 0; i < 3; i++) {
        tunnel[i] = held(2 + i);
        lab_send(tunnel[i], lab_get("/ws", UPGRADE_HEAD));
        ASSERT_EQ(lab_read_reply(tunnel[i], 5000).status, 101) << i;
    }
    Reply r = exchange_from(6, lab_get("/ws", UPGRADE_HEAD));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, BUSY_TEXT);
    EXPECT_EQ(lab_header(r, "Retry-After"), "5");
    for (const char *path : {"/", "/status", "/network"})
        EXPECT_EQ(exchange_from(7, lab_get(path)).status, 200) << path;
    // An upload refused so ends its connection at once: skipping its body
    // at the client's pace would hold the reserve meanwhile.
    int up = held(8);
    lab_send(up, "POST /upload HTTP/1.1\r\nHost: unit7\r\nContent-Length: 100000\r\n\r\nsome");
    EXPECT_EQ(lab_read_reply(up, 5000).status, 503);
    EXPECT_TRUE(lab_closed(up, 3000));
    for (int fd : tunnel)
        EXPECT_FALSE(lab_closed(fd, 100));
}

// Clients come and go faster than a small cap allows: connections are
// closed for room all the time, yet an answer is never cut: each request
// gets its whole answer, or its connection ends before any of it.
TEST_F(DoorTest, MakingRoomUnderChurnNeverCutsAnAnswer)
{
    start({"BRINDLET_MAX_CONNECTIONS=4"});
    std::atomic<int> whole{0};
    std::atomic<int> refused{0};
    std::atomic<int> cut{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; t++)
        clients.emplace_back([&, t] {
            for (int c = 0; c < 20; c++) {
                int fd = connect_from(20 + t);
                if (fd < 0)
                    continue;
                for (int k = 0; k < 3; k++) {
                    if (lab_send(fd, lab_get("/")) != 0) {
                        refused++;
                        break;
                    }
                    Reply r = lab_read_reply(fd, 5000);
                    if (r.status == 200 && r.body == "Tarquell\n") {
                        whole++;
                    } else if (r.status == -1 && r.head.empty()) {
                        refused++;
                        break;
                    } else {
                        cut++;
                        break;
                    }
                }
                close(fd);
            }
        });
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(cut.load(), 0);
    EXPECT_GT(whole.load(), 100);
    EXPECT_EQ(lab_exchange(lab_get("/")).body, "Tarquell\n");
}

/* ---- one address ---- */

TEST_F(DoorTest, OneAddressHoldsAtMostItsShare)
{
    start({"BRINDLET_MAX_CONNECTIONS_PER_CLIENT=2"});
    for (int i = 0; i < 2; i++) {
        int fd = held(2);
        lab_send(fd, lab_get("/"));
        ASSERT_EQ(lab_read_reply(fd).status, 200);
    }
    for (int i = 0; i < 3; i++) {
        int fd = held(2);
        lab_send(fd, lab_get("/"));
        Reply r = lab_read_reply(fd);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, BUSY_TEXT);
        EXPECT_EQ(lab_header(r, "Retry-After"), "5");
        EXPECT_TRUE(r.closed || lab_closed(fd, 3000));
    }
    EXPECT_EQ(exchange_from(3, lab_get("/")).body, "Tarquell\n");
    lab_drain(&d);
    const std::string line = "brindletd: over 2 connections from one client address; 1 refused";
    size_t first = d.log.find(line);
    EXPECT_NE(first, std::string::npos) << d.log;
    EXPECT_EQ(d.log.find("from one client address", first + line.size()), std::string::npos) << d.log;
}

/* ---- the pace of bodies ---- */

// Bytes sent over time: `piece` bytes every `every_ms`, `count` times.
struct PaceRow {
    const char *what;
    const char *path;
    size_t length;                 // Content-Length announced
    size_t piece;
    int every_ms;
    int count;
    int status;                    // answer expected
};

TEST_F(DoorTest, BodiesKeepTheirPaceOrEnd)
{
    // Window 1 s: silent 1 s, or under 1 KiB in a window after the first, ends it.
    start({"BRINDLET_TEST_PACE_MS=1000"});
    start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const PaceRow rows[] = {
        {"silent form", "/network/login", 100, 0, 0, 0, 408},
        {"trickled form", "/network/login", 3000, 1, 100, 60, 408},
        {"trickled upload", "/upload", 100000, 10, 100, 60, 408},
        {"64 KiB/s upload", "/upload", 4 * 65536, 8192, 125, 32, 200},
    };
    for (const PaceRow &row : rows) {
        SCOPED_TRACE(row.what);
        int fd = held(2);
        std::string head = std::string("POST ") + row.path +
                           " HTTP/1.1\r\nHost: unit7\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: " + std::to_string(row.length) + "\r\n\r\n";
        lab_send(fd, head);
        for (int i = 0; i < row.count; i++) {
            usleep((useconds_t)row.every_ms * 1000);
            if (lab_send(fd, std::string(row.piece, 'p')) != 0)
                break;
        }
        Reply r = lab_read_reply(fd, 8000);
        EXPECT_EQ(r.status, row.status);
    }
}

/* ---- refusals reach the client ---- */

TEST_F(DoorTest, RefusalsWithInputStillComingAreRead)
{
    start();
    start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    std::string form = work + "/form";
    std::string upload = work + "/upload";
    ASSERT_EQ(lab_run("head -c 20000000 /dev/zero | tr '\\0' a > " + form), 0);
    ASSERT_EQ(lab_run("truncate -s 200M " + upload), 0);
    struct Row {
        const char *path;
        const std::string *file;
        int tries;
    };
    const Row rows[] = {{"/network/login", &form, 12}, {"/upload", &upload, 4}};
    for (const Row &row : rows) {
        for (int i = 0; i < row.tries; i++) {
            std::string out;
            // Without Expect, curl sends the body straight away.
            int st = lab_run("curl -sS -o /dev/null -w '%{http_code}' -H 'Expect:' -H 'Host: unit7' "
                             "--data-binary @" + *row.file + " http://127.0.0.1" + row.path,
                             &out);
            EXPECT_EQ(st, 0) << row.path << " try " << i;
            EXPECT_EQ(out, "413") << row.path << " try " << i;
        }
    }
}

/* ---- descriptors ---- */

// The daemon started by a shell that set its descriptor limits first.
static int start_limited(LabDaemon *d, const std::string &work, const std::string &ulimits,
                         const std::vector<std::string> &env)
{
    std::string wrap = work + "/limited.sh";
    write_file(wrap, "#!/bin/bash\n" + ulimits + "\nexec " BRINDLETD_BIN "\n");
    chmod(wrap.c_str(), 0755);
    return lab_start_bin(d, wrap.c_str(), env, 80);
}

// The limits line of a process, blanks squeezed: "Max open files 4096 4096 files".
static std::string open_files_limits(pid_t pid)
{
    std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
    size_t at = limits.find("Max open files");
    std::string line = at == std::string::npos ? "" : limits.substr(at, limits.find('\n', at) - at);
    std::string out;
    for (char c : line)
        if (c != ' ' || (!out.empty() && out.back() != ' '))
            out += c;
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

TEST_F(DoorTest, CapIsLoweredToTheDescriptorsThereAre)
{
    ASSERT_EQ(start_limited(&d, work, "ulimit -n 200", lab_front_env(cfg, {})), 0) << d.log;
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: connection cap lowered from 1024 to 52 to fit 200 descriptors", 2000))
        << d.log;
    EXPECT_EQ(lab_exchange(lab_get("/")).body, "Tarquell\n");
}

TEST_F(DoorTest, RaisesItsDescriptorLimitToTheHardLimit)
{
    ASSERT_EQ(start_limited(&d, work, "ulimit -Sn 256\nulimit -Hn 4096", lab_front_env(cfg, {})), 0) << d.log;
    EXPECT_EQ(open_files_limits(d.pid), "Max open files 4096 4096 files");
    EXPECT_EQ(lab_exchange(lab_get("/")).body, "Tarquell\n");
    lab_drain(&d);
    EXPECT_FALSE(has(d.log, "connection cap lowered")) << d.log;
}

// The lowest descriptor number a process has free.
static int lowest_free_fd(pid_t pid)
{
    std::vector<int> used;
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir)
        return -1;
    while (struct dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            used.push_back(atoi(e->d_name));
    closedir(dir);
    int n = 0;
    while (std::find(used.begin(), used.end(), n) != used.end())
        n++;
    return n;
}

// With no descriptor left, held connections hear "server busy", never
// that the application is down, and a login never comes without its cookie.
TEST_F(DoorTest, OutOfDescriptorsAnswersServerBusy)
{
    start();
    start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    int conn[3];
    for (int &fd : conn) {
        fd = held(2);
        lab_send(fd, lab_get("/"));
        ASSERT_EQ(lab_read_reply(fd).status, 200);
    }
    // Every descriptor number below the limit is taken.
    int n = lowest_free_fd(d.pid);
    ASSERT_GT(n, 0);
    std::string pid = std::to_string(d.pid);
    ASSERT_EQ(lab_run("prlimit --pid " + pid + " --nofile=" + std::to_string(n) + ":"), 0);
    const std::string requests[] = {lab_get("/app"), lab_get("/status"), lab_post("/network/login", "password=6093")};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(requests[i].substr(0, 24));
        lab_send(conn[i], requests[i]);
        Reply r = lab_read_reply(conn[i]);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, BUSY_TEXT);
        EXPECT_EQ(lab_header(r, "Retry-After"), "5");
        EXPECT_EQ(lab_header(r, "Set-Cookie"), "");
    }
    ASSERT_EQ(lab_run("prlimit --pid " + pid + " --nofile=4096:"), 0);
    EXPECT_EQ(lab_exchange(lab_get("/app")).body, "ok");
    // Each of the three is counted as refused for want of descriptors.
    std::string figures = lab_exchange(lab_get("/metrics")).body;
    EXPECT_TRUE(has(figures, "\nbrindletd_refused_total{reason=\"descriptors\"} 3\n")) << figures;
}

/* ---- the tunnel ---- */

// A WebSocket client that half-closed and stopped reading while the
// application sent a lot and closed: the daemon waits without spinning.
TEST_F(DoorTest, StalledTunnelCostsNoCpu)
{
    start();
    start_app_reply(std::string(SWITCH_REPLY) + std::string(2200000, 'w'), "shut");
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(80);
    ASSERT_EQ(connect(fd, (struct sockaddr *)&to, sizeof to), 0);
    fds.push_back(fd);
    lab_send(fd, lab_get("/ws", UPGRADE_HEAD));
    shutdown(fd, SHUT_WR);
    sleep(2);
    long before = cpu_ticks(d.pid);
    sleep(5);
    long after = cpu_ticks(d.pid);
    ASSERT_GE(before, 0);
    long hz = sysconf(_SC_CLK_TCK);
    // Near zero: under a twentieth of a core over the five seconds.
    EXPECT_LT(after - before, hz / 4) << "ticks " << (after - before);
    EXPECT_EQ(lab_exchange(lab_get("/")).body, "Tarquell\n");
}

/* ---- the accept loop at rest ---- */

// Clients on keep-alive connections from 127.0.0.n, asking again and
// again for ms; a connection closed for room is made again.
static void keep_alive_burst(int clients, int ms)
{
    std::vector<std::thread> ts;
    long end = now_ms() + ms;
    for (int k = 0; k < clients; k++)
        ts.emplace_back([k, end] {
            int fd = -1;
            while (now_ms() < end) {
                if (fd < 0)
                    fd = connect_from(10 + k);
                if (fd < 0)
                    continue;
                set_rcv_timeout(fd, 1);
                Reply r = lab_send(fd, lab_get("/")) == 0 ? lab_read_reply(fd, 1000) : Reply{};
                if (r.status != 200 || r.closed) {
                    close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0)
                close(fd);
        });
    for (std::thread &t : ts)
        t.join();
}

// Bursts of more keep-alive clients than the cap: connections are closed
// for room and go idle all the time while the loop waits for room. Once
// the clients have gone the loop sleeps: the idle daemon spends next to
// no CPU, round after round.
TEST_F(DoorTest, BurstsAtTheCapLeaveTheAcceptLoopAsleep)
{
    start({"BRINDLET_MAX_CONNECTIONS=4"});
    long hz = sysconf(_SC_CLK_TCK);
    const int ROUNDS = 12;
    int spun = -1;
    long worst = 0;
    for (int round = 0; round < ROUNDS && spun < 0; round++) {
        keep_alive_burst(8, 400);
        usleep(200000);
        long before = cpu_ticks(d.pid);
        usleep(500000);
        long used = cpu_ticks(d.pid) - before;
        worst = std::max(worst, used);
        // A spinning loop burns the whole half second, a sleeping one nothing.
        if (used * 5 >= hz / 2)
            spun = round;
    }
    long before = cpu_ticks(d.pid);
    sleep(2);
    long idle = cpu_ticks(d.pid) - before;
    printf("bursts at cap 4: worst half second after a burst %ld ticks, idle over 2 s %ld ticks (hz %ld)\n", worst,
           idle, hz);
    EXPECT_EQ(spun, -1) << "the loop spun after round " << spun;
    // Under a tenth of a core over the two seconds.
    EXPECT_LT(idle, hz / 5) << "ticks " << idle;
    EXPECT_EQ(exchange_from(3, lab_get("/")).body, "Tarquell\n");
}

/* ---- one address, many clients ---- */

// One address, as many users behind a NAT are: ab's clients each close
// after their answer (HTTP/1.0) and connect again at once. Connections
// the daemon is still closing do not count against the address's share,
// so none of them hears "server busy".
TEST_F(DoorTest, ManyClientsBehindOneAddressAreServed)
{
    start();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const int REQUESTS = 3000;                     // the checks slow every request
#else
    const int REQUESTS = 10000;
#endif
    std::string out;
    ASSERT_EQ(lab_run("ab -q -n " + std::to_string(REQUESTS) + " -c 60 http://127.0.0.1/ 2>&1", &out), 0) << out;
    printf("%s", out.c_str());
    EXPECT_TRUE(has(out, "Complete requests:      " + std::to_string(REQUESTS) + "\n")) << out;
    EXPECT_TRUE(has(out, "Failed requests:        0\n")) << out;
    EXPECT_FALSE(has(out, "Non-2xx responses:")) << out;
    lab_drain(&d);
    EXPECT_FALSE(has(d.log, "from one client address")) << d.log;
}

/* ---- the listen queue ---- */

// A burst of new connections waits in the listen queue rather than
// having its SYNs dropped: the queue is as long as the system allows.
TEST_F(DoorTest, TheListenQueueIsTheSystemsLongest)
{
    start();
    std::string most = read_file("/proc/sys/net/core/somaxconn");
    while (!most.empty() && most.back() == '\n')
        most.pop_back();
    std::string out;
    ASSERT_EQ(lab_run("ss -ltnH 'sport = :80' | awk '{print $3}'", &out), 0);
    EXPECT_EQ(out, most + "\n");
}

/* ---- a hung application under the status page ---- */

// The application takes each connection and never answers. Its probe
// times out after a second; the status pages asked meanwhile take the
// last answer instead of each waiting for a probe of their own: the
// application sees one probe every two seconds at most (a second's wait
// for the answer, and the answer kept a second), not one per page.
TEST_F(DoorTest, AHungApplicationCostsOneStatusPageAProbe)
{
    start();
    std::string count = work + "/hung-count";
    pid_t hung = lab_spawn({"python3", "-c",
                            "import socket\n"
                            "s = socket.socket()\n"
                            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                            "s.bind(('127.0.0.1', 8090))\n"
                            "s.listen(128)\n"
                            "held = []\n"
                            "open('" + count + "', 'w').write('0')\n"
                            "while True:\n"
                            "    held.append(s.accept()[0])\n"
                            "    open('" + count + "', 'w').write(str(len(held)))\n"},
                           {}, work + "/hung.log");
    ASSERT_GT(hung, 0);
    for (int i = 0; i < 200 && !file_exists(count); i++)
        usleep(20000);
    ASSERT_TRUE(file_exists(count));
    const int ROUNDS = 4, AT_ONCE = 5;
    std::atomic<int> answered{0};
    std::atomic<long> slowest{0};
    long t0 = now_ms();
    for (int round = 0; round < ROUNDS; round++) {
        std::vector<std::thread> ts;
        for (int k = 0; k < AT_ONCE; k++)
            ts.emplace_back([&, k] {
                long t1 = now_ms();
                Reply r = exchange_from(20 + k, lab_get("/status"), 10000);
                long ms = now_ms() - t1;
                if (r.status == 200 && has(r.body, "<title>"))
                    answered++;
                long seen = slowest;
                while (ms > seen && !slowest.compare_exchange_weak(seen, ms))
                    ;
            });
        for (std::thread &t : ts)
            t.join();
    }
    long spent_s = (now_ms() - t0) / 1000;
    int probes = atoi(read_file(count).c_str());
    kill(hung, SIGKILL);
    waitpid(hung, nullptr, 0);
    printf("hung application: %d probes for %d status pages in %ld s; slowest page %ld ms\n", probes,
           ROUNDS * AT_ONCE, spent_s, slowest.load());
    EXPECT_EQ(answered, ROUNDS * AT_ONCE);
    EXPECT_GE(probes, 1);
    EXPECT_LE(probes, spent_s / 2 + 2);
    EXPECT_LT(probes, ROUNDS * AT_ONCE);
}

/* ---- the log ---- */

// A second daemon on a port the first holds cannot start: it says why in
// the log's own words, every line with the daemon's prefix, and exits 1.
TEST_F(DoorTest, APortInUseIsSaidInTheLogsOwnWords)
{
    start();
    LabDaemon other = {-1, -1, ""};
    lab_start(&other, lab_front_env(test_tmpdir("door-other"), {}));
    EXPECT_EQ(lab_wait_exit(&other, 10000), 1);
    lab_stop(&other);
    EXPECT_TRUE(has(other.log, "brindletd: bind: Address already in use\n")) << other.log;
    size_t at = 0;
    while (at < other.log.size()) {
        size_t end = other.log.find('\n', at);
        std::string line = other.log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        EXPECT_EQ(line.rfind("brindletd: ", 0), 0u) << line;
        at = end == std::string::npos ? other.log.size() : end + 1;
    }
}
