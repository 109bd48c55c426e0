// Every way a call can fail, end to end: a preload library (fault_inject.c)
// makes the N-th call of one system function in the daemon fail, counted
// from the moment it is armed, with an error a disk or a network gives
// (or, for the calls that can, moving fewer bytes than asked). A fixed
// story (log in, save, change the password, press reboot, the status page
// and its JSON, a proxied GET, a streamed upload, a WebSocket) is played
// step by step; each step runs once for every (function, N) until it
// completes with no fault left to inject. After each run: the daemon lives
// with no sanitizer report, the request was answered or its connection
// closed in time, a reported success shows the new file and a reported
// failure the old one byte for byte, an interrupted or short call changed
// nothing a client sees, the next request is served normally, and the
// daemon is back where it started: its descriptors, threads, connection
// table and connections to the application. One daemon serves the story.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <dirent.h>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lab.h"
#include "pwhash.h"

static const char APP[] = TESTS_DIR "/fault_app.py";
static const char SAVED[] = "Saved. The DHCP router will be";
static const char SETTINGS_FORM[] = "<form method=\"post\" action=\"/network/save\">";
static const char *const PASSWORDS[] = {"fault-pw-one", "fault-pw-two"};
// Each request of a run is answered or closed within this time.
static const int ANSWER_MS = 10000;
// After a run the daemon is back at rest within this time: a connection's
// thread ends a moment after its client closes.
static const int REST_MS = 5000;
static const int UPLOAD_BYTES = 65536;

#if defined(__SANITIZE_THREAD__)
static const int STRIDE = 7;                       // every seventh N: the race checker slows each run most
static const int FAIL_MALLOC = 0;                  // its runtime owns the allocator
#elif defined(__SANITIZE_ADDRESS__)
static const int STRIDE = 4;                       // every fourth N: the checks slow each run
static const int FAIL_MALLOC = 0;                  // their runtime owns the allocator
#else
static const int STRIDE = 1;
static const int FAIL_MALLOC = 1;
#endif

// Errno 0 asks the seam for a short count: half the bytes moved.
static const int SHORT = 0;

// Each call with the errors it is failed with, taken in turn run by run,
// and whether it may also move fewer bytes than asked (then each of its
// calls is made to, too).
struct Fault {
    const char *fn;
    std::vector<int> errs;
    int shorts = 0;
};

static const Fault FAULTS[] = {
    {"open", {EACCES, EMFILE, ENOSPC}},
    {"read", {EIO, EINTR}, 1},
    {"write", {ENOSPC, EPIPE, EINTR}, 1},
    {"recv", {ECONNRESET, EAGAIN, EINTR, ENOMEM}, 1},
    {"send", {EPIPE, ECONNRESET, EAGAIN, EINTR, ENOMEM}, 1},
    {"poll", {EINTR, ENOMEM}},
    {"eventfd", {EMFILE}},
    {"fsync", {EIO}},
    {"rename", {EIO}},
    {"socket", {EMFILE, ENOBUFS}},
    {"connect", {ECONNREFUSED, ETIMEDOUT}},
    {"accept", {EMFILE, ECONNABORTED, EINTR}},
    {"pthread_create", {EAGAIN}},
    {"fork", {EAGAIN, ENOMEM}},
    {"malloc", {ENOMEM}},
};

// An interrupted call is made again and a short one carried on: neither
// may change what the client sees.
static int harmless(int err)
{
    return err == SHORT || err == EINTR;
}

// What the daemon holds at rest: descriptors, threads, the slots of its
// connection table by state, and its connections to the application.
struct Rest {
    int fds = -1;
    int threads = -1;
    int head = -1;
    int busy = -1;
    int idle = -1;
    int app = -1;
    bool operator==(const Rest &o) const
    {
        return fds == o.fds && threads == o.threads && head == o.head && busy == o.busy && idle == o.idle &&
               app == o.app;
    }
};

static std::string rest_text(const Rest &r)
{
    return std::to_string(r.fds) + " fds, " + std::to_string(r.threads) + " threads, slots " +
           std::to_string(r.head) + " head/" + std::to_string(r.busy) + " exchange/" + std::to_string(r.idle) +
           " idle, " + std::to_string(r.app) + " to the application";
}

// The entries of a /proc folder: names and, for descriptors, their links.
static std::vector<std::string> proc_entries(const std::string &dir, int links)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (!links) {
            out.push_back(e->d_name);
            continue;
        }
        char to[256];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), to, sizeof to - 1);
        out.push_back(n > 0 ? std::string(to, (size_t)n) : "");
    }
    closedir(d);
    return out;
}

// How many of a process's descriptors (their links) are TCP sockets whose
// far end is the application's port, 8090, as the namespace's table says.
static int app_sockets(const std::string &proc, const std::vector<std::string> &fds)
{
    int n = 0;
    std::string tcp = read_file(proc + "/net/tcp");
    for (size_t at = tcp.find('\n'); at != std::string::npos; at = tcp.find('\n', at + 1)) {
        unsigned port = 0;
        unsigned long inode = 0;
        if (sscanf(tcp.c_str() + at + 1, " %*d: %*x:%*x %*x:%x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu", &port,
                   &inode) == 2 &&
            port == 8090)
            for (const std::string &f : fds)
                n += f == "socket:[" + std::to_string(inode) + "]";
    }
    return n;
}

// A gauge of the scrape, -1 when absent.
static int gauge_of(const std::string &text, const std::string &series)
{
    size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + series.size() + 2);
}

// What one step saw.
struct Seen {
    int status = -1;                               // -1: no answer (closed)
    std::string body;
    int hung = 0;                                  // 1 when neither answer nor close came in time
    std::string why;                               // a broken rule, "" if none
    std::string cookie;                            // a login's net_tok, when one was set
    int changed = 0;                               // 1 for a password change's success
    int whole = 0;                                 // 1 when the answer came complete
    std::string location;                          // where a redirect leads, "" if none
};

static Seen ask(const std::string &bytes);

struct FaultStory : ::testing::Test {
    LabDaemon d = {-1, -1, ""};
    std::string cfg = test_tmpdir("faults-cfg");
    std::string work = test_tmpdir("faults-work");
    std::string control = work + "/control";
    std::string reboots = work + "/reboots";
    pid_t app = -1;
    long seq = 0;
    int pw = -1;                                   // index of PASSWORDS in force, -1: the factory one
    std::string cookie;

    std::string password() { return pw < 0 ? "6093" : PASSWORDS[pw]; }

    void start()
    {
        std::string bin = work + "/bin";
        mkdir(bin.c_str(), 0755);
        // The reboot command is a stand-in that records the call and fails,
        // so the unit runs on and every press starts a reboot afresh.
        write_file(bin + "/systemctl", "#!/bin/sh\necho \"$*\" >> " + reboots + "\nexit 1\n");
        chmod((bin + "/systemctl").c_str(), 0755);
        std::vector<std::string> env = {
            "PATH=" + bin + ":" + getenv("PATH"),
            "BRINDLET_TEST_REBOOT_DELAY_MS=1",
            std::string("LD_PRELOAD=") + FAULT_LIB,
            "FAULT_CONTROL=" + control,
            // Each run must leave the application connections as it found
            // them: idle ones kept for reuse would hide one leaked.
            "BRINDLET_APP_REUSE=0",
        };
        // The seam stands in front of the sanitizers' runtime; the run's own
        // settings come first so they stay in force.
        const char *asan = getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                      "verify_asan_link_order=0");
        ASSERT_EQ(lab_start(&d, lab_front_env(cfg, env)), 0) << d.log;
    }

    void start_app()
    {
        std::string ready = work + "/app-ready";
        app = lab_spawn({"python3", APP, ready}, {}, work + "/app.log");
        ASSERT_GT(app, 0);
        // Python starts slowly on a loaded machine: up to 20 s.
        for (int i = 0; i < 1000 && !file_exists(ready); i++)
            usleep(20000);
        ASSERT_TRUE(file_exists(ready));
    }

    // Waits for text in the daemon's log; 1 when it came.
    int wait_log(const std::string &text, int ms)
    {
        long end = now_ms() + ms;
        for (;;) {
            lab_drain(&d);
            if (d.log.find(text) != std::string::npos)
                return 1;
            long left = end - now_ms();
            if (left <= 0)
                return 0;
            struct pollfd p = {d.err_fd, POLLIN, 0};
            poll(&p, 1, (int)(left < 50 ? left : 50));
        }
    }

    // Arms fn to fail its n-th call from now (n 0: off).
    void arm(const char *fn, int n, int err)
    {
        seq++;
        write_file(control, std::string(fn) + " " + std::to_string(n) + " " + std::to_string(err) + " " +
                                std::to_string(seq) + "\n");
        kill(d.pid, SIGUSR2);
        ASSERT_TRUE(wait_log("fault: armed " + std::to_string(seq) + "\n", 5000)) << d.log;
    }

    // A fresh login, made with no fault armed.
    // The login in force while it still opens the settings page, else a
    // fresh one: each login is a slow check of the password.
    std::string live_cookie()
    {
        if (!cookie.empty() && has(ask(lab_get("/network", cookie)).body, SETTINGS_FORM))
            return cookie;
        return fresh_cookie();
    }

    std::string fresh_cookie()
    {
        Reply r = lab_exchange(lab_post("/network/login", "password=" + password()), ANSWER_MS);
        return r.status == 303 ? "Cookie: " + lab_cookie(r) + "\r\n" : "";
    }

    int alive() { return d.pid > 0 && lab_wait_exit(&d, 0) < 0; }

    // What the daemon holds now; its table (read from /metrics) only when
    // table is set, else left at -1.
    Rest rest_now(int table = 1)
    {
        Rest r;
        std::string base = "/proc/" + std::to_string(d.pid);
        std::vector<std::string> fds = proc_entries(base + "/fd", 1);
        r.fds = (int)fds.size();
        r.threads = (int)proc_entries(base + "/task", 0).size();
        r.app = app_sockets(base, fds);
        if (!table)
            return r;
        Reply m = lab_exchange(lab_get("/metrics"), ANSWER_MS);
        r.head = gauge_of(m.body, "brindletd_connections{state=\"head\"}");
        r.busy = gauge_of(m.body, "brindletd_connections{state=\"exchange\"}");
        r.idle = gauge_of(m.body, "brindletd_connections{state=\"idle\"}");
        return r;
    }

    // Waits until the daemon holds what it held at want; what it holds then.
    // The table is asked for only once the cheap figures agree.
    Rest rest_back(const Rest &want)
    {
        long end = now_ms() + REST_MS;
        Rest table_less = want;
        table_less.head = table_less.busy = table_less.idle = -1;
        for (;;) {
            Rest r = rest_now(0);
            int last = now_ms() >= end;
            if (r == table_less || last) {
                r = rest_now(1);
                if (r == want || last)
                    return r;
            }
            usleep(5000);
        }
    }

    // What the daemon holds once two looks a moment apart agree.
    Rest rest_steady()
    {
        Rest r = rest_now();
        for (int i = 0; i < 100; i++) {
            usleep(50000);
            Rest again = rest_now();
            if (again == r)
                break;
            r = again;
        }
        return r;
    }

    void TearDown() override
    {
        if (app > 0) {
            kill(app, SIGKILL);
            waitpid(app, nullptr, 0);
        }
        lab_finish(&d);
    }
};

// The client address (127.0.0.n) of the run under way.
static int g_from = 1;

static int connect_run(void)
{
    char from[INET_ADDRSTRLEN];
    snprintf(from, sizeof from, "127.%u.%u.%u", (g_from >> 16) & 255u, (g_from >> 8) & 255u, g_from & 255u);
    int fd = lab_connect_from(from);
    if (fd >= 0)
        set_rcv_timeout(fd, ANSWER_MS / 1000);
    return fd;
}

// The reply on fd; hung when neither an answer nor the close came in time.
static Seen reply_on(int fd, int head_only = 0)
{
    Seen s;
    long t0 = now_ms();
    Reply r = head_only ? lab_read_head(fd, ANSWER_MS) : lab_read_reply(fd, ANSWER_MS);
    s.status = r.status;
    s.body = r.body;
    s.cookie = lab_cookie(r);
    s.changed = lab_password_changed(r);
    std::string length = lab_header(r, "Content-Length");
    s.whole = r.status > 0 && (r.chunks_complete || (!length.empty() && r.body.size() == (size_t)atol(length.c_str())));
    s.location = lab_header(r, "Location");
    s.hung = r.status < 0 && now_ms() - t0 >= ANSWER_MS - 200;
    return s;
}

// One request on a fresh connection: its answer, or how it ended.
static Seen ask(const std::string &bytes)
{
    Seen s;
    int fd = connect_run();
    if (fd < 0)
        return s;
    if (lab_send(fd, bytes) == 0)
        s = reply_on(fd);
    close(fd);
    return s;
}

// The settings file: "on", "off", or what is wrong with it.
static std::string setting_of(const std::string &cfg)
{
    struct stat st;
    std::string path = cfg + "/netconfig.json";
    if (stat(path.c_str(), &st) != 0)
        return "missing";
    std::string t = read_file(path);
    return t == FILE_ON ? "on" : t == FILE_OFF ? "off" : "torn: " + t;
}

TEST_F(FaultStory, EveryFailedCallInTurnLeavesTheRulesStanding)
{
    start();
    start_app();
    // The first visit's password and the first save make the files the
    // runs then replace.
    std::string first = lab_first_visit(PASSWORDS[0]);
    ASSERT_NE(first, "");
    pw = 0;
    cookie = "Cookie: " + first + "\r\n";
    ASSERT_TRUE(has(ask(lab_post("/network/save", "", cookie)).body, SAVED));

    std::string upload_head = "POST /upload HTTP/1.1\r\nHost: unit7\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string upload = upload_head;
    for (int i = 0; i < UPLOAD_BYTES / 4096; i++)
        upload += "1000\r\n" + std::string(4096, 'u') + "\r\n";
    upload += "0\r\n\r\n";

    struct Step {
        const char *name;
        int needs_login;
        std::function<Seen(FaultStory *)> run;
        std::function<std::string(FaultStory *)> files = nullptr; // the files the step replaces, as text
    };
    const Step steps[] = {
        {"login", 0,
         [](FaultStory *t) { return ask(lab_post("/network/login", "password=" + t->password())); }},
        {"save", 1,
         [](FaultStory *t) {
             std::string was = setting_of(t->cfg);
             std::string was_text = read_file(t->cfg + "/netconfig.json");
             std::string want = was == "on" ? "off" : "on";
             Seen s = ask(lab_post("/network/save", want == "on" ? "dhcp_server=on" : "", t->cookie));
             std::string now = setting_of(t->cfg);
             if (now != "on" && now != "off")
                 s.why = "settings file " + now;
             else if (has(s.body, SAVED) && now != want)
                 s.why = "\"Saved.\" but the file holds " + now;
             else if (s.whole && !has(s.body, SAVED) && read_file(t->cfg + "/netconfig.json") != was_text)
                 s.why = "a save reported failed (" + std::to_string(s.status) + ") but the file holds " + now;
             return s;
         },
         [](FaultStory *t) { return read_file(t->cfg + "/netconfig.json"); }},
        {"password change", 1,
         [](FaultStory *t) {
             int next = t->pw == 0 ? 1 : 0;
             std::string form = "current=" + t->password() + "&new=" + PASSWORDS[next] + "&again=" + PASSWORDS[next];
             std::string was_rec = read_file(t->cfg + "/netpassword");
             Seen s = ask(lab_post("/network/password", form, t->cookie));
             std::string rec = read_file(t->cfg + "/netpassword");
             int is_old = pw_check(t->password().c_str(), rec.c_str()) == 1;
             int is_new = pw_check(PASSWORDS[next], rec.c_str()) == 1;
             if (!is_old && !is_new)
                 s.why = "password record neither old nor new: " + rec;
             else if (s.changed && !is_new)
                 s.why = "\"Password changed\" but the old record stays";
             else if (s.whole && !s.changed && rec != was_rec)
                 s.why = "a change reported failed (" + std::to_string(s.status) + ") but the record is " +
                         (is_new ? "the new one" : "another");
             if (is_new)
                 t->pw = next;
             return s;
         },
         [](FaultStory *t) { return read_file(t->cfg + "/netpassword"); }},
        {"reboot press", 1,
         [](FaultStory *t) {
             Seen s = ask(lab_post("/network/reboot", "", t->cookie));
             // The reboot runs on after the answer: its end is part of the step.
             std::string state;
             for (int i = 0; i < 200; i++) {
                 Seen st = ask(lab_get("/network/reboot-state"));
                 state = st.body;
                 if (st.status == 200 && !has(state, "\"pending\""))
                     break;
                 usleep(10000);
             }
             if (s.status == 303 && !has(state, "\"failed\""))
                 s.why = "reboot answered 303 but its state is " + state;
             if (s.status == 500 && !has(state, "\"none\""))
                 s.why = "reboot said it could not start but its state is " + state;
             return s;
         }},
        {"status page", 0, [](FaultStory *) { return ask(lab_get("/status")); }},
        {"JSON status", 0,
         [](FaultStory *) {
             Seen s = ask(lab_get("/status", "Accept: application/json\r\n"));
             std::string b = s.body;
             while (!b.empty() && b.back() == '\n')
                 b.pop_back();
             if (s.status == 200 && (b.empty() || b[0] != '{' || b.back() != '}'))
                 s.why = "200 with a cut JSON body";
             return s;
         }},
        {"proxied GET", 0,
         [](FaultStory *) {
             Seen s = ask(lab_get("/app"));
             if (s.status == 200 && s.body != "ok")
                 s.why = "200 with another body: " + s.body;
             return s;
         }},
        {"streamed upload", 0,
         [&upload](FaultStory *) {
             Seen s = ask(upload);
             if (s.status == 200 && s.body != "got " + std::to_string(UPLOAD_BYTES))
                 s.why = "200 but the application saw " + s.body;
             return s;
         }},
        {"WebSocket", 0,
         [](FaultStory *) {
             Seen s;
             int fd = connect_run();
             if (fd < 0)
                 return s;
             lab_send(fd, lab_get("/ws", "Connection: Upgrade\r\nUpgrade: websocket\r\n"));
             s = reply_on(fd, 1);
             if (s.status == 101) {
                 lab_send(fd, "ping");
                 int closed = 0;
                 s.body += lab_read_all(fd, ANSWER_MS, &closed,
                                        [](const std::string &got) { return got.size() >= 4; });
                 if (!closed && s.body != "ping")
                     s.why = "tunnel neither echoed nor closed: " + s.body;
             }
             close(fd);
             return s;
         }},
    };

    long t0 = now_ms();
    int runs = 0, fired = 0;
    std::vector<std::string> findings;
    struct Tally {
        int runs = 0, fired = 0, findings = 0;
    };
    std::map<std::string, Tally> per_call;
    // FAULT_STEPS=name,name runs only those steps (while mending one).
    const char *only = getenv("FAULT_STEPS");
    int step_no = 0;
    for (const Step &step : steps) {
        step_no++;
        if (only && *only && !has(std::string(",") + only + ",", std::string(",") + step.name + ","))
            continue;
        // Once without a fault: what the step answers, and the daemon at
        // rest after it (anything started once and kept is in place by then).
        g_from = 2 + runs % 250;
        if (step.needs_login)
            cookie = fresh_cookie();
        Seen plain = step.run(this);
        ASSERT_TRUE(plain.why.empty()) << step.name << ": " << plain.why;
        Rest rest = rest_steady();
        int step_runs = 0;
        for (const Fault &f : FAULTS) {
            if (!FAIL_MALLOC && strcmp(f.fn, "malloc") == 0)
                continue;
            Tally &tally = per_call[f.fn];
            // One run with f's n-th call failed with err: 1 when the fault
            // fired, 0 when the step made fewer calls, -1 when the story
            // cannot go on (the daemon is gone, or no login is to be had).
            auto run_one = [&](int n, int err) {
                if (!alive()) {
                    findings.push_back(std::string("daemon gone before ") + step.name);
                    return -1;
                }
                // Each run from an address of its own: a fault that fails a
                // right password charges that address alone.
                g_from = 2 + runs % 250;
                if (step.needs_login) {
                    cookie = live_cookie();
                    if (cookie.empty()) {
                        findings.push_back(std::string("no login before ") + step.name);
                        return -1;
                    }
                }
                std::string before = step.files ? step.files(this) : "";
                long run_t0 = now_ms();
                arm(f.fn, n, err);
                Seen s = step.run(this);
                arm("off", 0, 0);
                runs++;
                step_runs++;
                tally.runs++;
                size_t found = findings.size();
                std::string mark = std::string("fault: ") + f.fn + " #" + std::to_string(n) + " failed";
                int hit = d.log.find(mark) != std::string::npos;
                lab_drain(&d);
                hit = hit || d.log.find(mark) != std::string::npos;
                std::string where = std::string(step.name) + " / " + f.fn + " #" + std::to_string(n) + " (" +
                                    (err == SHORT ? "short" : strerror(err)) + "): ";
                if (!alive() || !lab_sanitizer_clean(d.log)) {
                    findings.push_back(where + (alive() ? "sanitizer report" : "the daemon died"));
                    tally.findings++;
                    return -1;
                }
                if (s.hung)
                    findings.push_back(where + "neither answered nor closed in time");
                if (!s.why.empty())
                    findings.push_back(where + s.why);
                // The new text is on disk before it replaces the old: the
                // first flush failing leaves the old file, whatever is said.
                if (hit && strcmp(f.fn, "fsync") == 0 && n == 1 && step.files && step.files(this) != before)
                    findings.push_back(where + "the first flush failed, yet the file was replaced");
                if (hit && harmless(err) && (s.status != plain.status || s.changed != plain.changed))
                    findings.push_back(where + "answered " + std::to_string(s.status) + " where it answers " +
                                       std::to_string(plain.status));
                // A login that says it succeeded must have made one.
                if (s.status == 303 && !s.cookie.empty() &&
                    !has(ask(lab_get("/network", "Cookie: " + s.cookie + "\r\n")).body, SETTINGS_FORM))
                    findings.push_back(where + "a login answered 303 with a token that does not work");
                if (s.status == 303 && s.cookie.empty() && step.name == std::string("login"))
                    findings.push_back(where + "a login answered 303 without its token");
                Seen next = ask(lab_get("/"));
                if (next.body != "Tarquell\n")
                    findings.push_back(where + "the next request was not served");
                // Whatever failed, nothing it held may stay held.
                long rt0 = now_ms();
                Rest now = rest_back(rest);
                if (getenv("FAULT_TRACE"))
                    printf("%s rest %ld ms, run %ld ms\n", where.c_str(), now_ms() - rt0, rt0 - run_t0);
                if (!(now == rest)) {
                    findings.push_back(where + "not back at rest: " + rest_text(now) + " where it held " +
                                       rest_text(rest));
                    rest = now;
                }
                tally.findings += (int)(findings.size() - found);
                if (hit) {
                    fired++;
                    tally.fired++;
                }
                return hit;
            };
            for (int n = 1, k = 0;; n += STRIDE, k++) {
                // The errors in turn, each step starting at another; a call
                // that can move fewer bytes is also made to, at every n.
                int hit = run_one(n, f.errs[(size_t)(k + step_no) % f.errs.size()]);
                if (hit > 0 && f.shorts)
                    hit = run_one(n, SHORT) < 0 ? -1 : hit;
                if (hit <= 0)
                    break;                         // the step ran whole: no fault left for f
            }
        }
        printf("step %-16s %4d runs\n", step.name, step_runs);
    }
    printf("%-16s %6s %6s %9s\n", "call", "runs", "faults", "findings");
    for (const auto &c : per_call)
        printf("%-16s %6d %6d %9d\n", c.first.c_str(), c.second.runs, c.second.fired, c.second.findings);
    printf("fault injection: %d runs, %d faults injected, %zu findings, %.1f s (stride %d)\n", runs, fired,
           findings.size(), (now_ms() - t0) / 1000.0, STRIDE);
    for (const std::string &f : findings)
        printf("  finding: %s\n", f.c_str());
    EXPECT_TRUE(findings.empty());
    EXPECT_GT(fired, 0);
}

// A login from an address of its own (127.0.n.m, a fresh one each call),
// so that the wrong passwords of the checks charge no one's brake.
static int g_check_from = 0;

static Seen login_fresh(const std::string &password)
{
    g_from = (3 << 16) + ++g_check_from;
    return ask(lab_post("/network/login", "password=" + password));
}

// 1 when the login of cookie (a "Cookie: ...\r\n" line) is still live.
static int login_live(const std::string &cookie)
{
    g_from = (3 << 16) + ++g_check_from;
    return has(ask(lab_get("/network", cookie)).body, SETTINGS_FORM);
}

static const char UNCONFIRMED[] = "The unit could not confirm that";
static const char UNCONFIRMED_LOG[] = "replaced, but its folder could not be flushed";

// Every call of a file's replacement fails in turn (opening the temporary
// or the folder, writing, flushing the file or the folder, the rename),
// for the settings file and for the password record. Whatever the page
// says is what holds: once the new file is in place the change is in
// force and the page says so, with a note when the folder could not be
// flushed, and a password change has ended every other login; before
// that the old file stays, and so do the old password and the logins.
TEST_F(FaultStory, AReplacedFileIsAChangeInForceAndThePageSaysSo)
{
    start();
    std::string first = lab_first_visit(PASSWORDS[0]);
    ASSERT_NE(first, "");
    pw = 0;
    cookie = "Cookie: " + first + "\r\n";
    ASSERT_TRUE(has(ask(lab_post("/network/save", "", cookie)).body, SAVED));
    const Fault write_faults[] = {{"open", {EMFILE}}, {"write", {EIO}}, {"fsync", {EIO}}, {"rename", {EIO}}};
    std::vector<std::string> findings;
    int in_force_unconfirmed = 0, kept_old = 0, runs = 0;
    for (const char *file : {"settings", "password"}) {
        for (const Fault &f : write_faults) {
            for (int n = 1;; n++) {
                std::string where = std::string(file) + " / " + f.fn + " #" + std::to_string(n) + ": ";
                g_from = 4;
                cookie = fresh_cookie();
                std::string other = fresh_cookie();
                if (cookie.empty() || other.empty()) {
                    findings.push_back(where + "no login before the run");
                    break;
                }
                std::string old_pw = password();
                int next = pw == 0 ? 1 : 0;
                std::string was = setting_of(cfg);
                std::string want = was == "on" ? "off" : "on";
                lab_drain(&d);
                size_t log_at = d.log.size();
                arm(f.fn, n, f.errs[0]);
                Seen s;
                if (std::string(file) == "settings")
                    s = ask(lab_post("/network/save", want == "on" ? "dhcp_server=on" : "", cookie));
                else
                    s = ask(lab_post("/network/password",
                                     "current=" + old_pw + "&new=" + PASSWORDS[next] + "&again=" + PASSWORDS[next],
                                     cookie));
                arm("off", 0, 0);
                runs++;
                lab_drain(&d);
                int hit = has(d.log, std::string("fault: ") + f.fn + " #" + std::to_string(n) + " failed");
                int said_unsure = has(s.body, UNCONFIRMED);
                int logged_unsure = has(d.log.substr(log_at), UNCONFIRMED_LOG);
                // An answer lost to the fault (its own write failed) claims nothing.
                int answered = s.status > 0;
                int in_force;
                if (std::string(file) == "settings") {
                    std::string now = setting_of(cfg);
                    in_force = now == want;
                    if (now != want && now != was)
                        findings.push_back(where + "settings file " + now);
                    if (answered && in_force && !(s.status == 200 && has(s.body, SAVED)))
                        findings.push_back(where + "the file holds the change but the page said " +
                                           std::to_string(s.status));
                    if (answered && !in_force && (s.status != 500 || has(s.body, SAVED)))
                        findings.push_back(where + "the old file stays but the page said " + std::to_string(s.status));
                } else {
                    std::string rec = read_file(cfg + "/netpassword");
                    in_force = pw_check(PASSWORDS[next], rec.c_str()) == 1;
                    if (in_force)
                        pw = next;
                    Seen page = s.changed ? ask(lab_get(s.location, "Cookie: " + s.cookie + "\r\n")) : Seen();
                    said_unsure = has(page.body, UNCONFIRMED);
                    if (answered && in_force != s.changed)
                        findings.push_back(where + (in_force ? "the new record is in force but the page said " :
                                                               "the old record stays but the page said ") +
                                           std::to_string(s.status));
                    if (in_force != (login_fresh(PASSWORDS[next]).status == 303))
                        findings.push_back(where + "the new password does not do what the record says");
                    if (in_force == (login_fresh(old_pw).status == 303))
                        findings.push_back(where + "the old password does not do what the record says");
                    if (in_force == login_live(other))
                        findings.push_back(where + (in_force ? "another login outlived the change" :
                                                               "another login ended though nothing changed"));
                }
                // Only a change in force can be unconfirmed; the page and the
                // log say it together, and a failed flush of the folder (the
                // second fsync of a replacement) always makes it so.
                int flush_failed = in_force && logged_unsure;
                if (said_unsure && !in_force)
                    findings.push_back(where + "said unconfirmed of a change not in force");
                if (answered && (s.status == 200 || s.changed) && said_unsure != logged_unsure)
                    findings.push_back(where + (said_unsure ? "said unconfirmed, logged nothing" :
                                                              "logged unconfirmed, the page did not say it"));
                if (strcmp(f.fn, "fsync") == 0 && n == 2 && !flush_failed)
                    findings.push_back(where + "the folder's flush failed, yet the change is not in force unconfirmed");
                in_force_unconfirmed += flush_failed;
                kept_old += !in_force;
                if (!hit)
                    break;
            }
        }
    }
    printf("file replacement: %d runs, %d in force unconfirmed, %d kept the old file\n", runs, in_force_unconfirmed,
           kept_old);
    for (const std::string &f : findings)
        printf("  finding: %s\n", f.c_str());
    EXPECT_TRUE(findings.empty());
    // Both ends were reached for both files.
    EXPECT_GE(in_force_unconfirmed, 4);
    EXPECT_GE(kept_old, 4);
}

// A right password that could not be checked for want of descriptors is
// answered "server busy" and is no try at all: five of them charge the
// address nothing, and the right password then logs in at once.
TEST_F(FaultStory, ATryThatCouldNotBeJudgedIsNotCharged)
{
    start();
    ASSERT_NE(lab_first_visit(PASSWORDS[0]), "");
    pw = 0;
    g_from = 77;
    for (int k = 0; k < 6; k++) {
        arm("open", 1, EMFILE);
        Seen s = ask(lab_post("/network/login", "password=" + password()));
        arm("off", 0, 0);
        EXPECT_EQ(s.status, 503) << k;
    }
    Seen s = ask(lab_post("/network/login", "password=" + password()));
    EXPECT_EQ(s.status, 303);
    lab_drain(&d);
    EXPECT_FALSE(has(d.log, "wrong passwords from 127.0.0.77")) << d.log;
}
