// The router role on a real network built inside the test's namespaces:
// a veth pair whose one end is the parent interface, the real daemon
// building its macvlan namespace on it, the real DHCP server it
// supervises, and a real DHCP client in a namespace of its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "lab.h"
#include "response.h"

static const char PARENT[] = "p0";
static const char PARENT_MAC[] = "02:00:00:0a:bb:0c";
static const char ROUTER_MAC[] = "02:00:00:1a:bb:0c";
static const char CLIENT_MAC[] = "02:00:00:00:00:42";
static const char ROUTER_IP[] = "192.168.128.1";
static const char MSG_DEVICE[] = "brindletd: router device setup failed\n";
static const char MSG_ADDRESS[] = "brindletd: router address setup failed\n";

// The bring-up's commands in order, as the stand-in `ip` records them.
static const char *const BRING_UP[] = {
    "[netns][del][machrouter]",
    "[link][del][mrt0]",
    "[netns][add][machrouter]",
    "[link][add][mrt0][link][p0][address][02:00:00:1a:bb:0c][type][macvlan][mode][bridge]",
    "[link][set][mrt0][netns][machrouter]",
    "[link][set][lo][up]",
    "[link][set][mrt0][name][eth0]",
    "[link][set][eth0][up]",
    "[addr][add][192.168.128.1/24][dev][eth0]",
};

static int g_home_ns = -1;

// Moves the test process into a named namespace, or home with null. The
// test process is single-threaded, so the whole of it moves.
static int ns_enter(const char *name)
{
    if (!name)
        return setns(g_home_ns, CLONE_NEWNET);
    std::string path = std::string("/run/netns/") + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    return rc;
}

// One request to port 80 of ip, sent from inside namespace ns. With
// closed given, also tells whether the server closed after the reply.
static Reply ns_exchange(const char *ns, const char *ip, const std::string &req, int *closed = nullptr)
{
    Reply r;
    r.status = -1;
    r.closed = 0;
    if (ns_enter(ns) != 0)
        return r;
    int fd = lab_connect(ip, 80);
    ns_enter(nullptr);
    if (fd < 0)
        return r;
    if (lab_send(fd, req) == 0)
        r = lab_read_reply(fd, 10000);
    if (closed)
        *closed = r.closed || lab_closed(fd, 3000);
    close(fd);
    return r;
}

static std::string page_from(const char *ns, const char *ip)
{
    Reply r = ns_exchange(ns, ip, "GET / HTTP/1.1\r\nHost: 192.168.128.1\r\n\r\n");
    return r.status == 200 ? r.body : "";
}

// The page once it holds fragment, or the last page fetched when time runs out.
static std::string wait_page(const char *ns, const char *ip, const std::string &fragment, int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    for (;;) {
        std::string page = page_from(ns, ip);
        if (page.find(fragment) != std::string::npos || now_ms() >= end)
            return page;
        usleep(100000);
    }
}

static std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find('\n', pos);
        if (e == std::string::npos)
            e = text.size();
        out.push_back(text.substr(pos, e - pos));
        pos = e + 1;
    }
    return out;
}

static int sh(const std::string &cmd, std::string *out = nullptr)
{
    return lab_run(cmd + " 2>&1", out);
}

static void write_exec(const std::string &path, const std::string &text)
{
    write_file(path, text);
    chmod(path.c_str(), 0755);
}

// Pids of the daemon's children (the DHCP server, a running `ip`).
static std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(task.c_str());
    if (!dir)
        return out;
    struct dirent *e;
    while ((e = readdir(dir)) != nullptr) {
        if (e->d_name[0] == '.')
            continue;
        std::string list = read_file(task + "/" + e->d_name + "/children");
        char *end;
        for (const char *p = list.c_str(); *p;) {
            long v = strtol(p, &end, 10);
            if (end == p)
                break;
            out.push_back((pid_t)v);
            p = end;
        }
    }
    closedir(dir);
    return out;
}

static std::string comm_of(pid_t pid)
{
    std::string c = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!c.empty() && c.back() == '\n')
        c.pop_back();
    return c;
}

static pid_t dnsmasq_child(pid_t daemon)
{
    for (pid_t p : children_of(daemon))
        if (comm_of(p) == "dnsmasq")
            return p;
    return -1;
}

struct RouterLab : testing::Test {
    std::string dir;     // configuration folder of the daemon
    std::string tools;   // stand-in programs
    std::string real_ip; // iproute2's `ip`, for stand-ins that pass through
    LabDaemon d;

    void SetUp() override
    {
        d.pid = -1;
        d.err_fd = -1;
        if (g_home_ns < 0)
            g_home_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(g_home_ns, 0);
        dir = test_tmpdir("router");
        tools = test_tmpdir("router-tools");
        ASSERT_EQ(lab_run("command -v ip", &real_ip), 0);
        while (!real_ip.empty() && real_ip.back() == '\n')
            real_ip.pop_back();
    }

    void TearDown() override
    {
        ns_enter(nullptr);
        stop();
        EXPECT_TRUE(lab_sanitizer_clean(d.log)) << d.log;
    }

    // The DHCP server outlives a killed daemon unless it is ended too.
    void stop(void)
    {
        std::vector<pid_t> kids = d.pid > 0 ? children_of(d.pid) : std::vector<pid_t>();
        lab_stop(&d);
        for (pid_t p : kids)
            kill(p, SIGKILL);
    }

    void enable_dhcp(void)
    {
        write_file(dir + "/netconfig.json", "{\n  \"dhcp_server_enabled\": true\n}");
    }

    // A veth pair whose first end serves as the parent interface.
    void make_parent(void)
    {
        ASSERT_EQ(sh(std::string("ip link add ") + PARENT + " address " + PARENT_MAC +
                     " type veth peer name p1 && ip link set p0 up && ip link set p1 up"),
                  0);
    }

    // Stand-in `ip` first on PATH: records each argument vector, fails the
    // command that holds `fail` (a run of whole words), and otherwise runs
    // the real `ip` (pass) or succeeds without doing anything.
    void ip_recorder(const char *fail, int pass)
    {
        std::string s = "#!/bin/sh\nprintf '[%s]' \"$@\" >> " + tools + "/ip.rec\necho >> " + tools + "/ip.rec\n";
        if (fail && *fail)
            s += std::string("case \" $* \" in *\" ") + fail + " \"*) exit 1 ;; esac\n";
        s += pass ? "exec " + real_ip + " \"$@\"\n" : "exit 0\n";
        write_exec(tools + "/ip", s);
        unlink((tools + "/ip.rec").c_str());
    }

    std::vector<std::string> ip_calls(void)
    {
        return lines_of(read_file(tools + "/ip.rec"));
    }

    std::vector<std::string> env(const std::vector<std::string> &extra)
    {
        const char *path = getenv("PATH");
        std::vector<std::string> e = {
            "BRINDLET_ROLE=router",
            "BRINDLET_CONFIG_DIR=" + dir,
            std::string("BRINDLET_PARENT_IFACE=") + PARENT,
            "PATH=" + tools + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"),
        };
        for (const std::string &x : extra) {
            size_t eq = x.find('=');
            int replaced = 0;
            for (std::string &y : e)
                if (y.compare(0, eq + 1, x, 0, eq + 1) == 0) {
                    y = x;
                    replaced = 1;
                }
            if (!replaced)
                e.push_back(x);
        }
        return e;
    }

    // Starts the router and waits until its site answers inside the namespace.
    void start_router(const std::vector<std::string> &extra)
    {
        ASSERT_EQ(lab_start(&d, env(extra), 0), 0);
        ASSERT_TRUE(lab_wait_log(&d, "brindletd: router up in netns", 30000)) << d.log;
        long end = now_ms() + 20000;
        int open_ = 0;
        while (!open_ && now_ms() < end) {
            ASSERT_EQ(ns_enter("machrouter"), 0);
            open_ = lab_port_open("127.0.0.1", 80);
            ns_enter(nullptr);
            if (!open_)
                usleep(50000);
        }
        ASSERT_TRUE(open_) << d.log;
    }

    // A DHCP server stand-in that stays up while the daemon lives; once
    // the file gate exists (none: at once) it writes pid (none: its own)
    // into the pid file it is given, as dnsmasq does once its socket is bound.
    std::string idle_dnsmasq(const std::string &gate = "", const std::string &pid = "$$")
    {
        std::string p = tools + "/idle-dnsmasq";
        write_exec(p, "#!/bin/sh\nfor a; do case $a in --pid-file=*) pidfile=${a#--pid-file=};; esac; done\n"
                      "while [ -n '" + gate + "' ] && [ ! -e '" + gate + "' ]; do sleep 0.05; done\n"
                      "echo " + pid + " > \"$pidfile\"\n"
                      "while kill -0 $PPID 2>/dev/null; do sleep 0.2; done\n");
        return p;
    }
};

TEST_F(RouterLab, DisabledDeletesLeftoverNamespaceAndIdles)
{
    ASSERT_EQ(sh("ip netns add machrouter"), 0);
    ASSERT_EQ(lab_start(&d, env({}), 0), 0);
    ASSERT_TRUE(lab_wait_log(&d, "brindletd: router disabled; device absent\n", 20000)) << d.log;
    EXPECT_NE(access("/run/netns/machrouter", F_OK), 0);
    EXPECT_EQ(lab_wait_exit(&d, 1500), -1) << "the disabled router must keep running";
    EXPECT_FALSE(lab_port_open("127.0.0.1", 80));
    lab_drain(&d);
    size_t first = d.log.find("router disabled");
    EXPECT_EQ(d.log.find("router disabled", first + 1), std::string::npos) << d.log;
}

TEST_F(RouterLab, UnreadableParentFailsBeforeAnyCommand)
{
    struct Row {
        const char *name;
        const char *parent_env;
        const char *message;
    } rows[] = {
        {"no such interface", "BRINDLET_PARENT_IFACE=nope0", "brindletd: cannot derive router MAC from nope0\n"},
        {"empty means the default", "BRINDLET_PARENT_IFACE=", "brindletd: cannot derive router MAC from ethernet0\n"},
    };
    enable_dhcp();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ip_recorder(nullptr, 0);
        ASSERT_EQ(lab_start(&d, env({row.parent_env}), 0), 0);
        EXPECT_EQ(lab_wait_exit(&d, 20000), 1);
        EXPECT_NE(d.log.find(row.message), std::string::npos) << d.log;
        EXPECT_TRUE(ip_calls().empty()) << "no ip command may run before the MAC is known";
        EXPECT_NE(access("/run/netns/machrouter", F_OK), 0);
        lab_stop(&d);
        EXPECT_TRUE(lab_sanitizer_clean(d.log)) << d.log;
    }
}

TEST_F(RouterLab, EachFailedBringUpStepEndsTheProcess)
{
    struct Row {
        const char *name;
        const char *fail;    // words of the failing command
        int pass;            // other commands really run
        const char *message;
        size_t ncalls;       // bring-up commands run, the failed one included
    } rows[] = {
        {"namespace cannot be added", "netns add machrouter", 1, MSG_DEVICE, 3},
        {"macvlan refused", "link add mrt0", 1, MSG_DEVICE, 4},
        {"device cannot move", "set mrt0 netns machrouter", 1, MSG_DEVICE, 5},
        {"no namespace to enter", "", 0, "brindletd: setns failed\n", 5},
        {"loopback refused", "link set lo up", 1, MSG_ADDRESS, 6},
        {"rename refused", "name eth0", 1, MSG_ADDRESS, 7},
        {"device cannot come up", "link set eth0 up", 1, MSG_ADDRESS, 8},
        {"address refused", "addr add", 1, MSG_ADDRESS, 9},
    };
    make_parent();
    enable_dhcp();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ip_recorder(row.fail, row.pass);
        ASSERT_EQ(lab_start(&d, env({"BRINDLET_DNSMASQ=/bin/false"}), 0), 0);
        EXPECT_EQ(lab_wait_exit(&d, 30000), 1);
        EXPECT_NE(d.log.find(row.message), std::string::npos) << d.log;
        EXPECT_EQ(d.log.find("router up"), std::string::npos) << d.log;
        std::vector<std::string> calls = ip_calls();
        // A device that cannot come up is asked again for a while (a
        // killed router's namespace may still be going away); nothing
        // else is asked twice.
        while (calls.size() > row.ncalls && calls.back() == BRING_UP[row.ncalls - 1] &&
               strstr(row.fail, "link set eth0 up"))
            calls.pop_back();
        ASSERT_EQ(calls.size(), row.ncalls);
        for (size_t i = 0; i < calls.size(); i++)
            EXPECT_EQ(calls[i], BRING_UP[i]);
        lab_stop(&d);
        EXPECT_TRUE(lab_sanitizer_clean(d.log)) << d.log;
        // A device that never reached the namespace is left behind; the
        // next start clears it (see LeftoverNamespaceIsRebuilt).
        sh("ip link del mrt0; ip netns del machrouter");
    }
}

// A router killed a moment ago leaves a namespace the kernel is still
// taking down, holding a device with the router's address on the same
// parent: the new device cannot come up until it is gone. The restart
// waits for it instead of failing.
TEST_F(RouterLab, ARestartWaitsForTheKilledRoutersDeviceToGo)
{
    make_parent();
    enable_dhcp();
    ASSERT_EQ(sh(std::string("ip netns add dying && ip link add old0 link ") + PARENT + " address " + ROUTER_MAC +
                 " type macvlan mode bridge && ip link set old0 netns dying && ip -n dying link set old0 up"),
              0);
    ASSERT_EQ(lab_start(&d, env({"BRINDLET_DNSMASQ=" + idle_dnsmasq()}), 0), 0);
    // Still refused a second in, then the old namespace goes.
    usleep(1000000);
    EXPECT_EQ(d.log.find("router up"), std::string::npos) << d.log;
    ASSERT_EQ(sh("ip netns del dying"), 0);
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: router up in netns machrouter", 30000)) << d.log;
    EXPECT_EQ(d.log.find("setup failed"), std::string::npos) << d.log;
    stop();
}

TEST_F(RouterLab, LeftoverNamespaceIsRebuilt)
{
    make_parent();
    enable_dhcp();
    // What earlier runs left: a namespace with a device of its own, and a
    // device of a start that failed before moving it there.
    ASSERT_EQ(sh("ip netns add machrouter && ip -n machrouter link add stale0 type veth peer name stale1"), 0);
    ASSERT_EQ(sh(std::string("ip link add mrt0 link ") + PARENT + " type macvlan mode bridge"), 0);
    ip_recorder(nullptr, 1);
    start_router({"BRINDLET_DNSMASQ=" + idle_dnsmasq()});

    EXPECT_NE(d.log.find("brindletd: router up in netns machrouter, eth0 @ 192.168.128.1 (02:00:00:1a:bb:0c)\n"),
              std::string::npos)
        << d.log;
    std::vector<std::string> calls = ip_calls();
    ASSERT_EQ(calls.size(), sizeof BRING_UP / sizeof BRING_UP[0]);
    for (size_t i = 0; i < calls.size(); i++)
        EXPECT_EQ(calls[i], BRING_UP[i]);

    std::string links, addrs, home;
    sh("ip -n machrouter -br link", &links);
    sh("ip -n machrouter -4 -br addr", &addrs);
    sh("ip -br link", &home);
    EXPECT_EQ(links.find("stale0"), std::string::npos) << links;
    EXPECT_NE(links.find(ROUTER_MAC), std::string::npos) << links;
    EXPECT_NE(addrs.find("eth0@"), std::string::npos) << addrs;
    EXPECT_NE(addrs.find("192.168.128.1/24"), std::string::npos) << addrs;
    EXPECT_EQ(home.find("mrt0"), std::string::npos) << "the device must have left the unit's namespace";
}

// A stand-in DHCP server that records its argument vector and when it ran.
static std::string recording_dnsmasq(const std::string &path, const std::string &rec)
{
    write_exec(path, "#!/bin/sh\n{ echo \"run $(cut -d' ' -f1 /proc/uptime)\"; echo \"$0\"; "
                     "for a in \"$@\"; do echo \"$a\"; done; } >> " +
                         rec + "\n");
    return path;
}

static std::vector<std::string> dnsmasq_argv(const std::string &lease_dir, std::string pid_dir = "")
{
    if (pid_dir.empty())
        pid_dir = lease_dir;
    return {"--keep-in-foreground",
            "--port=0",
            "--interface=eth0",
            "--bind-interfaces",
            "--dhcp-range=192.168.128.100,192.168.128.199,255.255.255.0,12h",
            "--dhcp-option=3",
            "--dhcp-option=6",
            "--dhcp-leasefile=" + lease_dir + "/dnsmasq.leases",
            "--pid-file=" + pid_dir + "/dnsmasq.pid",
            "--log-dhcp"};
}

// Splits the record into runs: the time, then the ten argument elements.
static std::vector<std::vector<std::string>> runs_in(const std::string &text)
{
    std::vector<std::vector<std::string>> runs;
    for (const std::string &l : lines_of(text)) {
        if (l.compare(0, 4, "run ") == 0)
            runs.push_back({l.substr(4)});
        else if (!runs.empty())
            runs.back().push_back(l);
    }
    return runs;
}

TEST_F(RouterLab, SupervisorRunsExactArgvAndRestartsAfterFiveSeconds)
{
    make_parent();
    enable_dhcp();
    std::string rec = tools + "/dnsmasq.rec";
    std::string prog = recording_dnsmasq(tools + "/rec-dnsmasq", rec);
    start_router({"BRINDLET_DNSMASQ=" + prog});

    std::vector<std::vector<std::string>> runs;
    long end = now_ms() + 30000;
    while ((runs = runs_in(read_file(rec))).size() < 2 && now_ms() < end)
        usleep(100000);
    ASSERT_GE(runs.size(), 2u) << read_file(rec);

    std::vector<std::string> want = {prog};
    for (const std::string &a : dnsmasq_argv(dir))
        want.push_back(a);
    for (const std::vector<std::string> &run : runs) {
        std::vector<std::string> argv(run.begin() + 1, run.end());
        EXPECT_EQ(argv, want);
    }
    // The stand-in ends at once, so the gap is the supervisor's pause.
    double gap = atof(runs[1][0].c_str()) - atof(runs[0][0].c_str());
    EXPECT_GE(gap, 4.9);
}

TEST_F(RouterLab, EmptyDnsmasqSettingRunsDnsmasqFromPath)
{
    make_parent();
    enable_dhcp();
    std::string rec = tools + "/dnsmasq.rec";
    recording_dnsmasq(tools + "/dnsmasq", rec);
    start_router({"BRINDLET_DNSMASQ="});

    std::vector<std::vector<std::string>> runs;
    long end = now_ms() + 20000;
    while ((runs = runs_in(read_file(rec))).empty() && now_ms() < end)
        usleep(100000);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0][1], tools + "/dnsmasq");
    EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 2, runs[0].end()), dnsmasq_argv(dir));
}

// What the router says of its DHCP server comes from what the server
// wrote itself: serving once its pid file (written when its socket is
// bound) names the process the router started, in the runtime folder the
// service manager gives. A signal 0 would say "alive" from the fork on,
// and is refused outright by a server that runs as another user.
TEST_F(RouterLab, ServingOnlyOnceThePidFileNamesTheServer)
{
    make_parent();
    enable_dhcp();
    std::string run = test_tmpdir("router-run");
    std::string gate = tools + "/gate";
    struct Row {
        const char *name;
        const char *pid; // what the stand-in writes into its pid file
        int serving;
    };
    const Row rows[] = {
        {"its own pid", "$$", 1},
        {"another process's pid", "1", 0},
    };
    auto serving = [&](const char *json, const char *metric) {
        Reply j = ns_exchange("machrouter", "127.0.0.1", "GET / HTTP/1.1\r\nAccept: application/json\r\n\r\n");
        Reply m = ns_exchange("machrouter", "127.0.0.1", "GET /metrics HTTP/1.1\r\n\r\n");
        return has(j.body, json) && has(m.body, metric);
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        unlink(gate.c_str());
        start_router({"BRINDLET_DNSMASQ=" + idle_dnsmasq(gate, row.pid), "RUNTIME_DIRECTORY=" + run + ":/elsewhere"});
        // Ready after its wait, saying why, and not serving meanwhile.
        EXPECT_TRUE(lab_wait_log(&d, ("brindletd: DHCP server not serving 2000 ms after its start (no pid in " + run +
                                      "/dnsmasq.pid)\n").c_str(), 1000))
            << d.log;
        EXPECT_TRUE(serving("\"dhcp_serving\":false", "\nbrindletd_dhcp_serving 0\n"));
        EXPECT_TRUE(has(page_from("machrouter", "127.0.0.1"), "DHCP not serving</p>"));
        write_file(gate, "");
        long end = now_ms() + (row.serving ? 5000 : 1000);
        while (!serving("\"dhcp_serving\":true", "\nbrindletd_dhcp_serving 1\n") && now_ms() < end)
            usleep(50000);
        EXPECT_EQ(serving("\"dhcp_serving\":true", "\nbrindletd_dhcp_serving 1\n"), row.serving);
        EXPECT_EQ(has(page_from("machrouter", "127.0.0.1"), "DHCP serving</p>"), row.serving);
        stop();
    }
    // The router is ready as soon as the server serves, not after the wait:
    // its site opens well within the 2 s it would wait for a silent one.
    ASSERT_EQ(lab_start(&d, env({"BRINDLET_DNSMASQ=" + idle_dnsmasq(), "RUNTIME_DIRECTORY=" + run}), 0), 0);
    ASSERT_TRUE(lab_wait_log(&d, "brindletd: router up in netns", 30000)) << d.log;
    long up = now_ms();
    int open_ = 0;
    while (!open_ && now_ms() < up + 10000) {
        ASSERT_EQ(ns_enter("machrouter"), 0);
        open_ = lab_port_open("127.0.0.1", 80);
        ns_enter(nullptr);
        if (!open_)
            usleep(20000);
    }
    EXPECT_LT(now_ms() - up, 1500);
    lab_drain(&d);
    EXPECT_FALSE(has(d.log, "DHCP server not serving")) << d.log;
    EXPECT_TRUE(serving("\"dhcp_serving\":true", "\nbrindletd_dhcp_serving 1\n"));
}

TEST_F(RouterLab, SiteAnswersEveryKindOfRequest)
{
    make_parent();
    enable_dhcp();
    std::string leases = dir + "/dnsmasq.leases";
    // The unit's own lease is written with capitals; it still matches.
    write_file(leases, "1700000000 02:00:00:00:00:09 192.168.128.105 <b>cam</b> *\n"
                           "1700000000 AA:BB:CC:00:11:22 192.168.128.106 press7 *\n");
    start_router({"BRINDLET_DNSMASQ=" + idle_dnsmasq(), "BRINDLET_UNIT_NAME=Press7",
                  "BRINDLET_UNIT_MAC=aa:bb:cc:00:11:22", "BRINDLET_HOSTS=router.lan"});

    struct Row {
        const char *name;
        const char *request;
        int status;
        const char *body;      // exact body, or null
        const char *contains;  // fragment of the body, or null
        const char *location;  // exact Location, or null for none
        int closes;
    } rows[] = {
        {"unit name redirects GET", "GET /status?x=1 HTTP/1.1\r\nHost: Press7.local:80\r\n\r\n", 303, "", nullptr,
         "http://192.168.128.106/status?x=1", 0},
        {"unit name keeps POST with 307",
         "POST /status?x=1 HTTP/1.1\r\nHost: press7\r\nContent-Length: 3\r\n\r\na=1", 307, "", nullptr,
         "http://192.168.128.106/status?x=1", 0},
        {"unit name before the method test", "PUT /x%20y HTTP/1.1\r\nHost: PRESS7.\r\n\r\n", 303, "", nullptr,
         "http://192.168.128.106/x%20y", 0},
        // Only a path may follow the leased address in the redirect.
        {"target naming another host", "GET @evil.example/x HTTP/1.1\r\nHost: press7\r\n\r\n", 400, nullptr,
         nullptr, nullptr, 1},
        {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: press7\r\n\r\n", 400, "bad request target\n", nullptr,
         nullptr, 0},
        // The host an absolute form names is the request's host.
        {"absolute form naming a unit keeps only its path",
         "GET http://press7/x?y HTTP/1.1\r\nHost: evil.example\r\n\r\n", 303, "", nullptr,
         "http://192.168.128.106/x?y", 0},
        {"absolute form naming another host", "GET http://evil.example/x?y HTTP/1.1\r\nHost: press7\r\n\r\n",
         421,
         "This router's site answers to its IP addresses and to the names in BRINDLET_HOSTS, not to the name "
         "this request was sent to.\n",
         nullptr, nullptr, 0},
        {"any path is the page", "GET /favicon.ico HTTP/1.1\r\nHost: 192.168.128.1\r\n\r\n", 200, nullptr,
         "<title>Network Status</title><noscript><meta http-equiv=\"refresh\" content=\"10\"></noscript>", nullptr, 0},
        {"check line escaped, alive",
         "GET /?checked=%3Cb%3Ex&alive=1 HTTP/1.1\r\n\r\n", 200, nullptr,
         "<p><b>&lt;b&gt;x</b> is <span style='color:#070'>ALIVE</span> (answered ARP)</p>", nullptr, 0},
        {"alive=yes is silent", "GET /?checked=192.168.128.105&alive=yes HTTP/1.1\r\n\r\n", 200, nullptr,
         "<p><b>192.168.128.105</b> is <span style='color:#a00'>SILENT</span> (no ARP reply)</p>", nullptr, 0},
        {"empty checked, no alive", "GET /?checked HTTP/1.1\r\n\r\n", 200, nullptr,
         "<p><b></b> is <span style='color:#a00'>SILENT</span> (no ARP reply)</p>", nullptr, 0},
        {"unleased address not probed",
         "POST /check HTTP/1.1\r\nContent-Length: 18\r\n\r\nip=192.168.128.150", 400, nullptr,
         "<b>192.168.128.150</b> is not a leased address: nothing was checked.", nullptr, 0},
        {"no address", "POST /check HTTP/1.1\r\nContent-Length: 5\r\n\r\nx=abc", 400, nullptr,
         "<p role='alert'>not a leased address: nothing was checked.", nullptr, 0},
        {"other POST path", "POST /status HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1", 404, "not found", nullptr,
         nullptr, 0},
        // Another site's page may not make the technician's browser probe.
        {"check from another site",
         "POST /check HTTP/1.1\r\nHost: 192.168.128.1\r\nOrigin: http://evil.example\r\n"
         "Content-Length: 18\r\n\r\nip=192.168.128.105",
         403, nullptr, "Refused: this Check was sent by a page of another site", nullptr, 0},
        {"check from another site, by Referer",
         "POST /check HTTP/1.1\r\nHost: 192.168.128.1\r\nReferer: http://evil.example/x\r\n"
         "Content-Length: 18\r\n\r\nip=192.168.128.105",
         403, nullptr, "Nothing was checked.", nullptr, 0},
        // The site answers to its addresses and the listed names only.
        {"a name the router does not know", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421,
         "This router's site answers to its IP addresses and to the names in BRINDLET_HOSTS, not to the name "
         "this request was sent to.\n", nullptr, nullptr, 0},
        {"a listed name", "GET / HTTP/1.1\r\nHost: Router.lan:80\r\n\r\n", 200, nullptr,
         "<title>Network Status</title>", nullptr, 0},
        {"an address with its port", "GET / HTTP/1.1\r\nHost: 192.168.128.1:80\r\n\r\n", 200, nullptr,
         "<title>Network Status</title>", nullptr, 0},
        {"PUT", "PUT / HTTP/1.1\r\n\r\n", 501, "Unsupported method ('PUT')", nullptr, nullptr, 1},
        {"DELETE", "DELETE / HTTP/1.1\r\n\r\n", 501, "Unsupported method ('DELETE')", nullptr, nullptr, 1},
        {"methods compared exactly", "get / HTTP/1.1\r\n\r\n", 501, "Unsupported method ('get')", nullptr, nullptr,
         1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int closed = 0;
        Reply r = ns_exchange("machrouter", "127.0.0.1", row.request, row.closes ? &closed : nullptr);
        EXPECT_EQ(r.status, row.status) << r.head;
        if (row.body) {
            EXPECT_EQ(r.body, row.body);
        }
        if (row.contains) {
            EXPECT_NE(r.body.find(row.contains), std::string::npos) << r.body;
        }
        EXPECT_EQ(lab_header(r, "Location"), row.location ? row.location : "");
        if (row.status == 303 || row.status == 307) {
            EXPECT_EQ(lab_header(r, "Content-Type"), "text/html; charset=utf-8");
        }
        // Refusals a technician meets on the page are pages with a way
        // back; the rest are short plain answers.
        if (row.status >= 400 && row.contains) {
            EXPECT_EQ(lab_header(r, "Content-Type"), "text/html; charset=utf-8");
            EXPECT_NE(r.body.find("<a href='/'>Back to Network Status</a>"), std::string::npos) << r.body;
        } else if (row.status >= 400) {
            EXPECT_EQ(lab_header(r, "Content-Type"), "text/plain; charset=utf-8");
        }
        EXPECT_EQ(closed, row.closes);
    }
    // Each 421 above is a refusal by the Host rule, counted as one.
    int misdirected = 0;
    for (const Row &row : rows)
        misdirected += row.status == 421;
    Reply m = ns_exchange("machrouter", "127.0.0.1", "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(has(m.body, "\nbrindletd_refused_total{reason=\"host\"} " + std::to_string(misdirected) + "\n"))
        << m.body;
    std::string neigh;
    sh("ip -n machrouter neigh show 192.168.128.150", &neigh);
    EXPECT_EQ(neigh, "") << "an address outside the leases must not be probed";

    std::string page = page_from("machrouter", "127.0.0.1");
    EXPECT_NE(page.find("DHCP serving</p>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><td>192.168.128.105</td><td>02:00:00:00:00:09</td><td>&lt;b&gt;cam&lt;/b&gt;</td>"
                        "<td>2023-11-14 22:13 UTC</td><td><form method='post' action='/check' style='margin:0'>"
                        "<input type='hidden' name='ip' value='192.168.128.105'><button type='submit' "
                        "aria-label='Check 192.168.128.105'>Check</button>"
                        "</form></td></tr>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<h2>Router interfaces</h2><pre>"), std::string::npos);
    // One h1 in a main landmark a skip link leads to; no loopback line.
    EXPECT_NE(page.find("<a class=\"skip\" href=\"#live\">Skip to content</a>\n"
                        "<main id=\"live\" tabindex=\"-1\"><h1>Network Status</h1>\n"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<pre>lo "), std::string::npos) << page;
    EXPECT_EQ(page.find("\nlo "), std::string::npos) << page;
    EXPECT_NE(page.find("192.168.128.1/24"), std::string::npos) << page;
    EXPECT_EQ(page.find("<p><b>"), std::string::npos) << "no check line without a checked field";
    // Nobody holds the leased addresses: no front door answers there.
    EXPECT_NE(page.find("<tr><td>192.168.128.105</td><td>02:00:00:00:00:09</td><td>no front door</td>"
                        "<td>&mdash;</td><td>&mdash;</td><td>&mdash;</td><td>&mdash;</td></tr>"),
              std::string::npos)
        << page;

    // The same facts for a fleet tool, asked for by Accept.
    // A unit asks for its own lease by its MAC, in any case.
    for (auto &ask : std::vector<std::pair<std::string, std::string>>{
             {"02:00:00:00:00:09", "{\"lease\":\"192.168.128.105\",\"lease_expires\":\"2023-11-14 22:13 UTC\"}\n"},
             {"02%3A00%3A00%3A00%3A00%3A09", "{\"lease\":\"192.168.128.105\",\"lease_expires\":\"2023-11-14 22:13 UTC\"}\n"},
             {"aa:bb:cc:00:11:22", "{\"lease\":\"192.168.128.106\",\"lease_expires\":\"2023-11-14 22:13 UTC\"}\n"},
             {"02:00:00:00:00:99", "{\"lease\":null,\"lease_expires\":null}\n"},
             {"", "{\"lease\":null,\"lease_expires\":null}\n"}}) {
        SCOPED_TRACE(ask.first);
        Reply l = ns_exchange("machrouter", "127.0.0.1",
                              "GET /lease?mac=" + ask.first + " HTTP/1.1\r\nHost: 192.168.128.1\r\n\r\n");
        EXPECT_EQ(l.status, 200);
        EXPECT_EQ(lab_header(l, "Content-Type"), "application/json");
        EXPECT_EQ(l.body, ask.second);
    }

    Reply j = ns_exchange("machrouter", "127.0.0.1", "GET / HTTP/1.1\r\nAccept: application/json\r\n\r\n");
    EXPECT_EQ(j.status, 200);
    EXPECT_EQ(lab_header(j, "Content-Type"), "application/json");
    EXPECT_EQ(lab_header(j, "Vary"), "Accept");
    for (const char *part : {
             "{\"uptime_seconds\":", ",\"dhcp_serving\":true,",
             "\"leases\":[{\"ip\":\"192.168.128.105\",\"mac\":\"02:00:00:00:00:09\",\"hostname\":\"<b>cam</b>\","
             "\"expires\":\"2023-11-14 22:13 UTC\"},{\"ip\":\"192.168.128.106\"",
             "\"arp\":[",
             "\"units\":[{\"ip\":\"192.168.128.105\",\"mac\":\"02:00:00:00:00:09\",\"answered\":false,"
             "\"name\":null,\"app_running\":null,\"uptime_seconds\":null,\"router_saved\":null,"
             "\"factory_password\":null}",
         }) {
        EXPECT_NE(j.body.find(part), std::string::npos) << part << "\n" << j.body;
    }
    std::string report;
    EXPECT_EQ(lab_tidy(page, &report), 0) << report;

    // HEAD gets the page's head without the page; the connection serves on.
    ASSERT_EQ(ns_enter("machrouter"), 0);
    int fd = lab_connect("127.0.0.1", 80);
    ns_enter(nullptr);
    ASSERT_GE(fd, 0);
    lab_send(fd, "HEAD /?checked=192.168.128.105 HTTP/1.1\r\nHost: 192.168.128.1\r\n\r\n");
    Reply head = lab_read_head(fd);
    EXPECT_EQ(head.status, 200) << head.head;
    EXPECT_EQ(lab_header(head, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(lab_header(head, "Content-Length"), "");
    EXPECT_EQ(head.body, "");
    lab_send(fd, "GET /?checked=192.168.128.105 HTTP/1.1\r\nHost: 192.168.128.1\r\n\r\n");
    Reply get = lab_read_reply(fd);
    EXPECT_EQ(get.status, 200);
    EXPECT_TRUE(has(get.body, "<title>Network Status</title>")) << get.head;
    close(fd);

    // A leased address nobody holds: probed, and found silent.
    Reply r = ns_exchange("machrouter", "127.0.0.1",
                          "POST /check HTTP/1.1\r\nContent-Length: 18\r\n\r\nip=192.168.128.105");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(lab_header(r, "Location"), "/?checked=192.168.128.105&alive=0");

    // Without the unit's lease the redirect cannot be made; without any
    // lease nothing can be checked.
    write_file(leases, "1700000000 02:00:00:00:00:09 192.168.128.105 cam *\n");
    for (const char *method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        r = ns_exchange("machrouter", "127.0.0.1",
                        std::string(method) + " / HTTP/1.1\r\nHost: press7\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "unit has no leased address yet\n");
        EXPECT_EQ(lab_header(r, "Content-Type"), "text/plain; charset=utf-8");
    }
    write_file(leases, "");
    r = ns_exchange("machrouter", "127.0.0.1",
                    "POST /check HTTP/1.1\r\nContent-Length: 18\r\n\r\nip=192.168.128.105");
    EXPECT_EQ(r.status, 400);
    page = page_from("machrouter", "127.0.0.1");
    EXPECT_NE(page.find("<tr><td colspan=5>(none)</td></tr>"), std::string::npos) << page;
}

// One client took 22 leases with long client IDs; dnsmasq writes the
// newest first, so the unit's own lease ends a file of 25 KiB. Every
// lease is on the page and in its JSON, the unit's name still leads to
// it, and its address can be checked.
TEST_F(RouterLab, ALongLeaseFileHidesNoUnit)
{
    make_parent();
    enable_dhcp();
    std::string text;
    for (int i = 0; i < 22; i++)
        text += "1700000000 02:66:00:00:00:" + std::to_string(10 + i) + " 192.168.128." + std::to_string(150 + i) +
                " guest" + std::to_string(i) + " ff:" + std::string(1150, 'e') + "\n";
    text += "1700000000 aa:bb:cc:00:11:22 192.168.128.106 press7 01:aa:bb:cc:00:11:22\n";
    ASSERT_GT(text.size(), 25u * 1024);
    write_file(dir + "/dnsmasq.leases", text);
    start_router({"BRINDLET_DNSMASQ=" + idle_dnsmasq(), "BRINDLET_UNIT_NAME=Press7",
                  "BRINDLET_UNIT_MAC=aa:bb:cc:00:11:22"});
    Reply r = ns_exchange("machrouter", "127.0.0.1", "GET /status HTTP/1.1\r\nHost: press7\r\n\r\n");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(lab_header(r, "Location"), "http://192.168.128.106/status");
    std::string page = page_from("machrouter", "127.0.0.1");
    Reply j = ns_exchange("machrouter", "127.0.0.1", "GET / HTTP/1.1\r\nAccept: application/json\r\n\r\n");
    for (int i = 0; i < 22; i++) {
        std::string ip = "192.168.128." + std::to_string(150 + i);
        EXPECT_TRUE(has(page, "<tr><td>" + ip + "</td>")) << ip;
        EXPECT_TRUE(has(j.body, "{\"ip\":\"" + ip + "\"")) << ip;
    }
    EXPECT_TRUE(has(page, "<tr><td>192.168.128.106</td><td>aa:bb:cc:00:11:22</td><td>press7</td>")) << page;
    EXPECT_TRUE(has(j.body, "{\"ip\":\"192.168.128.106\",\"mac\":\"aa:bb:cc:00:11:22\"")) << j.body;
    r = ns_exchange("machrouter", "127.0.0.1", "POST /check HTTP/1.1\r\nContent-Length: 18\r\n\r\nip=192.168.128.106");
    EXPECT_EQ(r.status, 303);
    lab_drain(&d);
    EXPECT_FALSE(has(d.log, "is longer than")) << d.log;
}

TEST_F(RouterLab, ClientLeasesFromRealDnsmasqAndTheSiteShowsIt)
{
    // The machine network: the parent end stays here, the client end
    // goes into the client's namespace.
    ASSERT_EQ(sh(std::string("ip link add ") + PARENT + " address " + PARENT_MAC +
                 " type veth peer name vc address " + CLIENT_MAC +
                 " && ip netns add client && ip link set vc netns client && ip link set p0 up"
                 " && ip -n client link set lo up && ip -n client link set vc up"),
              0);
    enable_dhcp();
    ip_recorder(nullptr, 1);
    start_router({"BRINDLET_UNIT_NAME=Press7", std::string("BRINDLET_UNIT_MAC=") + CLIENT_MAC});
    std::vector<std::string> calls = ip_calls();
    ASSERT_GE(calls.size(), sizeof BRING_UP / sizeof BRING_UP[0]);
    for (size_t i = 0; i < sizeof BRING_UP / sizeof BRING_UP[0]; i++)
        EXPECT_EQ(calls[i], BRING_UP[i]);

    // The client asks for an address the way a unit on the network would.
    std::string hook = tools + "/udhcpc.script";
    write_exec(hook, read_file(std::string(TESTS_DIR) + "/udhcpc.script"));
    std::string out;
    ASSERT_EQ(sh("ip netns exec client busybox udhcpc -f -q -n -t 15 -T 2 -i vc -x hostname:labclient -s " + hook,
                 &out),
              0)
        << out << d.log;
    std::string addr;
    sh("ip -n client -4 -br addr show vc", &addr);
    size_t at = addr.find("192.168.128.");
    ASSERT_NE(at, std::string::npos) << addr;
    std::string ip = addr.substr(at, addr.find('/', at) - at);
    int host = atoi(ip.c_str() + strlen("192.168.128."));
    EXPECT_GE(host, 100);
    EXPECT_LE(host, 199);
    EXPECT_NE(read_file(dir + "/dnsmasq.leases").find(std::string(CLIENT_MAC) + " " + ip + " labclient"),
              std::string::npos);

    // The page, fetched from the client, lists its lease and, once the two
    // have talked, its neighbour entry.
    std::string lease_row = "<tr><td>" + ip + "</td><td>" + CLIENT_MAC + "</td><td>labclient</td>";
    std::string arp_row = "<tr><td>" + ip + "</td><td>" + CLIENT_MAC + "</td><td>eth0</td><td>answered (complete)</td></tr>";
    std::string page = wait_page("client", ROUTER_IP, arp_row, 10000);
    EXPECT_NE(page.find(lease_row), std::string::npos) << page;
    EXPECT_NE(page.find(arp_row), std::string::npos) << page;
    EXPECT_NE(page.find("DHCP serving</p>"), std::string::npos) << page;

    Reply r = ns_exchange("client", ROUTER_IP, "POST /check HTTP/1.1\r\nContent-Length: " +
                                                   std::to_string(3 + ip.size()) + "\r\n\r\nip=" + ip);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(lab_header(r, "Location"), "/?checked=" + ip + "&alive=1");

    r = ns_exchange("client", ROUTER_IP, "POST /check HTTP/1.1\r\nContent-Length: 18\r\n\r\nip=192.168.128.250");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("<b>192.168.128.250</b> is not a leased address"), std::string::npos) << r.body;
    std::string neigh;
    sh("ip -n machrouter neigh show 192.168.128.250", &neigh);
    EXPECT_EQ(neigh, "") << "an address outside the leases must not be probed";

    // The client's lease is the unit's: its name leads to its address.
    r = ns_exchange("client", ROUTER_IP, "GET /status?x=1 HTTP/1.1\r\nHost: Press7.local:80\r\n\r\n");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(lab_header(r, "Location"), "http://" + ip + "/status?x=1");
    r = ns_exchange("client", ROUTER_IP,
                    "POST /status?x=1 HTTP/1.1\r\nHost: press7\r\nContent-Length: 3\r\n\r\na=1");
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(lab_header(r, "Location"), "http://" + ip + "/status?x=1");
    ASSERT_EQ(sh("ip netns exec client curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "
                 "-H 'Host: press7.local' 'http://192.168.128.1/app/index.html?a=b'",
                 &out),
              0);
    EXPECT_EQ(out, "303 http://" + ip + "/app/index.html?a=b");

    // A front door answers at the client's address: the Units table marks
    // it as still on the factory password until its first visit has
    // chosen its own.
    std::string unit_cfg = test_tmpdir("router-unit");
    pid_t unit = lab_spawn({"ip", "netns", "exec", "client", BRINDLETD_BIN},
                           {"BRINDLET_ROLE=frontdoor", "BRINDLET_CONFIG_DIR=" + unit_cfg, "BRINDLET_UNIT_NAME=unit7",
                            "BRINDLET_PLATE_DEV=/nonexistent/i2c", "BRINDLET_IFACE=vc"},
                           unit_cfg + "/front.log");
    ASSERT_GT(unit, 0);
    std::string factory_cell = "<td><b class='bad'>FACTORY: not yet chosen</b></td></tr>";
    page = wait_page("client", ROUTER_IP, factory_cell, 15000);
    EXPECT_NE(page.find("<td><a href='http://" + ip + "/status'>unit7</a></td>"), std::string::npos) << page;
    EXPECT_NE(page.find(factory_cell), std::string::npos) << page;
    Reply units = ns_exchange("client", ROUTER_IP, "GET / HTTP/1.1\r\nAccept: application/json\r\n\r\n");
    EXPECT_NE(units.body.find("\"name\":\"unit7\""), std::string::npos) << units.body;
    EXPECT_NE(units.body.find("\"factory_password\":true}"), std::string::npos) << units.body;
    ASSERT_EQ(ns_enter("client"), 0);
    std::string chosen = lab_first_visit();
    ns_enter(nullptr);
    EXPECT_NE(chosen, "");
    page = wait_page("client", ROUTER_IP, "<td>own</td></tr>", 15000);
    EXPECT_NE(page.find("<td>own</td></tr>"), std::string::npos) << page;
    EXPECT_EQ(page.find(factory_cell), std::string::npos) << page;
    units = ns_exchange("client", ROUTER_IP, "GET / HTTP/1.1\r\nAccept: application/json\r\n\r\n");
    EXPECT_NE(units.body.find("\"factory_password\":false}"), std::string::npos) << units.body;
    kill(unit, SIGTERM);
    waitpid(unit, nullptr, 0);

    // The DHCP server dies: the page says so, and it is back within
    // about five seconds.
    pid_t first = dnsmasq_child(d.pid);
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGTERM), 0);
    page = wait_page("client", ROUTER_IP, "DHCP not serving</p>", 5000);
    EXPECT_NE(page.find("DHCP not serving</p>"), std::string::npos) << page;
    page = wait_page("client", ROUTER_IP, "DHCP serving</p>", 15000);
    EXPECT_NE(page.find("DHCP serving</p>"), std::string::npos) << page;
    // The page says serving once the new server wrote its pid file; the
    // child takes the name dnsmasq only once it has executed it.
    pid_t second = dnsmasq_child(d.pid);
    for (int i = 0; i < 50 && second <= 0; i++) {
        usleep(100000);
        second = dnsmasq_child(d.pid);
    }
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
}

// Every line of the daemon's log is its own: the output of `ip` and of
// the DHCP server comes with the prefix or not at all.
static std::string stray_lines(const std::string &log)
{
    std::string out;
    for (const std::string &l : lines_of(log))
        if (!l.empty() && l.compare(0, 11, "brindletd: ") != 0)
            out += l + "\n";
    return out;
}

TEST_F(RouterLab, StopEndsTheServerAndRemovesTheNamespace)
{
    make_parent();
    enable_dhcp();
    ip_recorder(nullptr, 1);
    std::string noisy = tools + "/noisy-dnsmasq";
    write_exec(noisy, "#!/bin/sh\necho 'cannot bind to the DHCP port' >&2\necho 'a second line'\n"
                      "while kill -0 $PPID 2>/dev/null; do sleep 0.2; done\n");
    start_router({"BRINDLET_DNSMASQ=" + noisy});
    ASSERT_TRUE(lab_wait_log(&d, "brindletd: dnsmasq: a second line\n", 5000)) << d.log;
    std::vector<pid_t> kids = children_of(d.pid);
    ASSERT_EQ(kids.size(), 1u);
    pid_t server = kids[0];
    kill(d.pid, SIGTERM);
    EXPECT_EQ(lab_wait_exit(&d, 8000), 0) << d.log;
    EXPECT_NE(kill(server, 0), 0) << "the DHCP server ends with the router";
    EXPECT_NE(access("/run/netns/machrouter", F_OK), 0);
    std::vector<std::string> calls = ip_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "[netns][del][machrouter]");
    EXPECT_TRUE(has(d.log, "brindletd: dnsmasq: cannot bind to the DHCP port\n")) << d.log;
    EXPECT_EQ(stray_lines(d.log), "");
}

TEST_F(RouterLab, DisabledRouterStopsAtOnceWithoutStrayLines)
{
    // The real `ip` complains on stderr that there is no namespace to delete.
    ASSERT_EQ(lab_start(&d, env({}), 0), 0);
    ASSERT_TRUE(lab_wait_log(&d, "brindletd: router disabled; device absent\n", 20000)) << d.log;
    kill(d.pid, SIGTERM);
    EXPECT_EQ(lab_wait_exit(&d, 3000), 0) << d.log;
    EXPECT_EQ(stray_lines(d.log), "");
}

// What a monitoring system reads from the router: its own figures, valid
// for promtool, and every leased unit as a scrape target.
TEST_F(RouterLab, MetricsAndScrapeTargetsFollowTheLeases)
{
    make_parent();
    enable_dhcp();
    std::string leases = dir + "/dnsmasq.leases";
    write_file(leases, "1700000000 02:bd:00:00:00:01 192.168.128.101 unit001 *\n"
                       "1700000000 02:bd:00:00:00:02 192.168.128.102 * *\n"
                       "1700000000 02:bd:00:00:00:03 192.168.128.103 \"quoted\\name *\n");
    start_router({"BRINDLET_DNSMASQ=" + idle_dnsmasq()});

    Reply m = ns_exchange("machrouter", "127.0.0.1", "GET /metrics HTTP/1.1\r\nHost: 192.168.128.1\r\n\r\n");
    ASSERT_EQ(m.status, 200) << m.head;
    EXPECT_EQ(lab_header(m, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    std::string out;
    EXPECT_TRUE(has(m.body, std::string("brindletd_build_info{version=\"") + SERVER_VERSION + "\",role=\"router\"} 1\n"))
        << m.body;
    for (const char *line : {"\nbrindletd_leases 3\n",
                             "\nbrindletd_dhcp_serving 1\n", "\nbrindletd_dnsmasq_starts_total 1\n",
                             "\nbrindletd_dnsmasq_exits_total 0\n", "\nbrindletd_unit_round_seconds_count 0\n"}) {
        EXPECT_NE(m.body.find(line), std::string::npos) << line << m.body;
    }

    // The router page asks the units once: a round, nobody answering.
    page_from("machrouter", "127.0.0.1");
    m = ns_exchange("machrouter", "127.0.0.1", "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_NE(m.body.find("\nbrindletd_unit_round_seconds_count 1\n"), std::string::npos) << m.body;
    EXPECT_NE(m.body.find("\nbrindletd_units_answering 0\n"), std::string::npos) << m.body;
    EXPECT_NE(m.body.find("\nbrindletd_unit_asks_total 3\n"), std::string::npos) << m.body;

    // The targets: one per lease, the host name as the unit's label when
    // the unit gave one, escaped as JSON; Python's reader agrees.
    Reply t = ns_exchange("machrouter", "127.0.0.1", "GET /prometheus-targets HTTP/1.1\r\n\r\n");
    ASSERT_EQ(t.status, 200);
    EXPECT_EQ(lab_header(t, "Content-Type"), "application/json");
    write_file(tools + "/targets.json", t.body);
    ASSERT_EQ(lab_run("python3 -c 'import json,sys; t=json.load(open(sys.argv[1])); "
                      "print(\";\".join(x[\"targets\"][0]+\" \"+\",\".join(k+\"=\"+v for k,v in "
                      "sorted(x[\"labels\"].items())) for x in t))' " +
                          tools + "/targets.json",
                      &out),
              0)
        << t.body;
    EXPECT_EQ(out, "192.168.128.101:80 mac=02:bd:00:00:00:01,unit=unit001;"
                   "192.168.128.102:80 mac=02:bd:00:00:00:02;"
                   "192.168.128.103:80 mac=02:bd:00:00:00:03,unit=\"quoted\\name\n")
        << t.body;

    // A lease gone is a target gone; a DHCP server that ends is counted.
    write_file(leases, "1700000000 02:bd:00:00:00:01 192.168.128.101 unit001 *\n");
    t = ns_exchange("machrouter", "127.0.0.1", "GET /prometheus-targets HTTP/1.1\r\n\r\n");
    EXPECT_EQ(t.body, "[\n{\"targets\":[\"192.168.128.101:80\"],\"labels\":{\"unit\":\"unit001\",\"mac\":"
                      "\"02:bd:00:00:00:01\"}}\n]\n");
    std::vector<pid_t> kids = children_of(d.pid);
    ASSERT_FALSE(kids.empty());
    for (pid_t p : kids)
        kill(p, SIGKILL);
    long end = now_ms() + 10000;
    do {
        usleep(200000);
        m = ns_exchange("machrouter", "127.0.0.1", "GET /metrics HTTP/1.1\r\n\r\n");
    } while (m.body.find("\nbrindletd_dnsmasq_starts_total 2\n") == std::string::npos && now_ms() < end);
    EXPECT_NE(m.body.find("\nbrindletd_dnsmasq_exits_total 1\n"), std::string::npos) << m.body;
    EXPECT_NE(m.body.find("\nbrindletd_dnsmasq_starts_total 2\n"), std::string::npos) << m.body;

    // Prometheus's own checker reads the router's text as a scraper would.
    if (lab_run("command -v promtool >/dev/null") != 0)
        GTEST_SKIP() << "promtool is absent (Debian package prometheus): the text format is not checked";
    write_file(tools + "/scrape.txt", m.body);
    EXPECT_EQ(lab_run("promtool check metrics < " + tools + "/scrape.txt 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "") << m.body;
}
