// The settings pages against the real daemon: requests another site's
// page makes a browser send, password guessing, logins that lapse and
// log out, the router state a reboot has still to bring, the reboot
// itself, the headers and the markup of every page the daemon makes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lab.h"

static const char PASSWORD[] = "6093";
static const char FILE_ON[] = "{\n  \"dhcp_server_enabled\": true\n}";
static const char FILE_OFF[] = "{\n  \"dhcp_server_enabled\": false\n}";
static const char CROSS_SITE[] = "sent by a page of another site";
static const char LOGIN_FORM[] = "<form method=\"post\" action=\"/network/login\">";
static const char SETTINGS_FORM[] = "<form method=\"post\" action=\"/network/save\">";

static int has(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

struct SettingsTest : ::testing::Test {
    LabDaemon d = {-1, -1, ""};
    std::string cfg = test_tmpdir("settings-cfg");
    std::string work = test_tmpdir("settings-work");
    std::string record = work + "/systemctl.log";
    std::string skew_file = work + "/skew";
    pid_t app = -1;

    void start(std::vector<std::string> more = {})
    {
        std::string bin = lab_fake_systemctl(work, record);
        more.push_back("PATH=" + bin + ":" + getenv("PATH"));
        more.push_back("BRINDLET_TEST_CLOCK_SKEW_FILE=" + skew_file);
        ASSERT_EQ(lab_start(&d, lab_front_env(cfg, more)), 0) << d.log;
    }

    // Moves the daemon's login clock this far ahead.
    void skew(long seconds) { write_file(skew_file, std::to_string(seconds) + "\n"); }

    std::string cookie() { return "Cookie: " + lab_login(PASSWORD) + "\r\n"; }

    void TearDown() override
    {
        if (app > 0)
            kill(app, SIGKILL);
        lab_run("rm -rf /run/netns");
        lab_finish(&d);
    }
};

static std::string wrong_login(void)
{
    return lab_post("/network/login", "password=0000");
}

/* ---- another site's page ---- */

TEST_F(SettingsTest, PostsFromAnotherSitesPageChangeNothing)
{
    start();
    std::string c = cookie();
    struct {
        const char *name;
        std::string headers;
        int allowed;
    } rows[] = {
        {"neither header (scripts, curl)", "", 1},
        {"same origin", "Origin: http://unit7\r\n", 1},
        {"same origin, port written", "Origin: http://unit7:80\r\n", 1},
        {"same-site Referer", "Referer: http://unit7/network\r\n", 1},
        {"other origin", "Origin: http://attacker.example\r\n", 0},
        {"other port", "Origin: http://unit7:8080\r\n", 0},
        {"https origin", "Origin: https://unit7\r\n", 0},
        {"null origin", "Origin: null\r\n", 0},
        {"other Referer", "Referer: http://attacker.example/unit7\r\n", 0},
        {"null origin beats a good Referer", "Origin: null\r\nReferer: http://unit7/network\r\n", 0},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        lab_exchange(lab_post("/network/save", "x=1", c));
        Reply r = lab_exchange(lab_post("/network/save", "dhcp_server=on", c + row.headers));
        EXPECT_EQ(read_file(cfg + "/netconfig.json"), row.allowed ? FILE_ON : FILE_OFF);
        if (row.allowed) {
            EXPECT_EQ(r.status, 200);
            continue;
        }
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(lab_header(r, "Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(has(r.body, CROSS_SITE)) << r.body;
        EXPECT_TRUE(has(r.body, "<nav><h1>unit7</h1>"));
        // The other routes refuse the same way, and nothing happens.
        for (const char *path : {"/network/reboot", "/network/login", "/network/logout"}) {
            SCOPED_TRACE(path);
            r = lab_exchange(lab_post(path, "password=6093", c + row.headers));
            EXPECT_EQ(r.status, 403);
            EXPECT_TRUE(has(r.body, CROSS_SITE));
            EXPECT_EQ(lab_header(r, "Set-Cookie"), "");
        }
    }
    // A form sent as text/plain from another origin is refused all the same.
    Reply r = lab_exchange("POST /network/save HTTP/1.1\r\nHost: unit7\r\n" + c +
                           "Origin: http://attacker.example\r\nContent-Type: text/plain\r\n"
                           "Content-Length: 15\r\n\r\ndhcp_server=on\n");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(read_file(cfg + "/netconfig.json"), FILE_OFF);
    // The login survived every refused logout.
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", c)).body, SETTINGS_FORM));
    usleep(2000000);
    EXPECT_EQ(read_file(record), "") << "a refused reboot rebooted";
}

/* ---- guessing ---- */

TEST_F(SettingsTest, GuessingWaitsLongerAndLongerUntilARightPassword)
{
    start();
    skew(0);
    for (int i = 1; i <= 5; i++) {
        SCOPED_TRACE(i);
        Reply r = lab_exchange(wrong_login());
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(has(r.body, "wrong password"));
    }
    // Now every try waits, even one with the right password.
    for (const char *form : {"password=0000", "password=6093", "password=0001"}) {
        SCOPED_TRACE(form);
        Reply r = lab_exchange(lab_post("/network/login", form));
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(lab_header(r, "Retry-After"), "1");
        EXPECT_EQ(lab_header(r, "Set-Cookie"), "");
        EXPECT_EQ(lab_header(r, "Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(has(r.body, "Too many wrong passwords from this address. Try again in 1 "));
        EXPECT_TRUE(has(r.body, "<nav><h1>unit7</h1>"));
    }
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: 5 wrong passwords from 127.0.0.1; next try in 1 s",
                             5000))
        << d.log;
    // Each wrong password after the wait doubles it, up to five minutes;
    // tries refused during a wait do not count.
    long t = 0;
    std::vector<int> waits;
    for (int i = 0; i < 12; i++) {
        t += atol(lab_header(lab_exchange(wrong_login()), "Retry-After").c_str());
        skew(t);
        Reply r = lab_exchange(wrong_login());
        EXPECT_EQ(r.status, 200) << i;
        skew(t);
        waits.push_back(atoi(lab_header(lab_exchange(wrong_login()), "Retry-After").c_str()));
    }
    std::vector<int> expect = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300, 300};
    EXPECT_EQ(waits, expect);
    // So four-digit guessing takes weeks: 10,000 tries, nearly all five
    // minutes apart.
    EXPECT_GT(9985L * 300 / 86400, 30L);

    // The right password once the wait is over clears the count.
    skew(t + 300);
    EXPECT_NE(lab_login(PASSWORD), "");
    for (int i = 1; i <= 5; i++)
        EXPECT_EQ(lab_exchange(wrong_login()).status, 200) << i;
    EXPECT_EQ(lab_exchange(wrong_login()).status, 429);
}

/* ---- logins that lapse, and logging out ---- */

TEST_F(SettingsTest, LoginsLapseAndLogOut)
{
    start();
    skew(0);
    std::string idle = cookie();
    std::string busy = cookie();
    // Used every 25 minutes a login lasts twelve hours; unused, half an hour.
    for (long t = 1500; t <= 43200; t += 1500) {
        skew(t);
        ASSERT_TRUE(has(lab_exchange(lab_get("/network", busy)).body, SETTINGS_FORM)) << t;
        if (t == 1500) {
            EXPECT_TRUE(has(lab_exchange(lab_get("/network", idle)).body, SETTINGS_FORM));
        }
        if (t == 3600) {
            EXPECT_TRUE(has(lab_exchange(lab_get("/network", idle)).body, LOGIN_FORM));
        }
    }
    skew(43201);
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", busy)).body, LOGIN_FORM));
    Reply r = lab_exchange(lab_post("/network/save", "dhcp_server=on", busy));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "login required");

    // Log out: the token is forgotten and the browser told to drop it.
    std::string a = cookie();
    std::string b = cookie();
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", a)).body,
                    "<form method=\"post\" action=\"/network/logout\">\n"
                    "<p><button type=\"submit\">Log out</button></p></form>"));
    r = lab_exchange(lab_post("/network/logout", "", a + "Origin: http://unit7\r\n"));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(lab_header(r, "Location"), "/network");
    EXPECT_EQ(lab_header(r, "Set-Cookie"),
              "net_tok=; Path=/network; HttpOnly; SameSite=Strict; Max-Age=0");
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", a)).body, LOGIN_FORM));
    EXPECT_EQ(lab_exchange(lab_post("/network/save", "dhcp_server=on", a)).status, 403);
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", b)).body, SETTINGS_FORM));
    // Logging out without a login only clears the cookie.
    r = lab_exchange(lab_post("/network/logout", ""));
    EXPECT_EQ(r.status, 303);
    EXPECT_TRUE(has(lab_header(r, "Set-Cookie"), "Max-Age=0"));
}

/* ---- what the router will do after the next reboot ---- */

TEST_F(SettingsTest, PagesSayWhenTheRouterChangesOnlyAtTheNextReboot)
{
    start();
    std::string c = cookie();
    struct {
        const char *name;
        const char *form;        // saved setting; null: no settings file
        int running;             // the router namespace exists
        const char *status;      // the DHCP router cell of /status
        int pending;             // the network page names the coming change
    } rows[] = {
        {"fresh unit", nullptr, 0, "disabled", 0},
        {"enabled, not yet running", "dhcp_server=on", 0,
         "ENABLED \xE2\x80\x94 takes effect after the next reboot", 1},
        {"enabled and running", "dhcp_server=on", 1, "ENABLED (this unit is the network master)", 0},
        {"disabled, still running", "x=1", 1, "DISABLED \xE2\x80\x94 takes effect after the next reboot",
         1},
        {"disabled, not running", "x=1", 0, "disabled", 0},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.form) {
            ASSERT_EQ(lab_exchange(lab_post("/network/save", row.form, c)).status, 200);
        }
        lab_run(row.running ? "mkdir -p /run/netns && touch /run/netns/machrouter"
                            : "rm -f /run/netns/machrouter");
        Reply st = lab_exchange(lab_get("/status"), 20000);
        EXPECT_TRUE(has(st.body, std::string("<tr><th>DHCP router</th><td>") + row.status +
                                     "</td></tr>"))
            << st.body;
        Reply net = lab_exchange(lab_get("/network", c));
        std::string line = std::string("<p>DHCP router: <b>") + row.status + "</b></p>";
        EXPECT_EQ(has(net.body, line), row.pending) << net.body;
    }
    // The saved page offers the reboot beside the way back.
    Reply r = lab_exchange(lab_post("/network/save", "dhcp_server=on", c));
    EXPECT_TRUE(has(r.body, "<p>Saved. The DHCP router will be <b>ENABLED</b> after the next "
                            "reboot.</p><form method=\"post\" action=\"/network/reboot\"\n"));
    EXPECT_TRUE(has(r.body, "<p><a href='/network'>Back</a> &nbsp; <button type=\"submit\">"
                            "Reboot now</button></p></form>"));
}

TEST_F(SettingsTest, FactoryPasswordIsPointedOutAfterTheLogin)
{
    const char *note = "This unit still uses the factory password.";
    start();
    std::string c = cookie();
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", c)).body, note));
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", c)).body, "BRINDLET_NET_PASSWORD"));
    // Never to someone who has not logged in.
    EXPECT_FALSE(has(lab_exchange(lab_get("/network")).body, note));
    lab_stop(&d);
    start({"BRINDLET_NET_PASSWORD=own-choice"});
    c = "Cookie: " + lab_login("own-choice") + "\r\n";
    Reply r = lab_exchange(lab_get("/network", c));
    EXPECT_TRUE(has(r.body, SETTINGS_FORM));
    EXPECT_FALSE(has(r.body, note));
}

/* ---- reboot ---- */

TEST_F(SettingsTest, RebootRedirectsAndRunsOnce)
{
    start();
    std::string c = cookie();
    // No reboot under way: the rebooting page sends the browser on.
    Reply r = lab_exchange(lab_get("/network/rebooting"));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(lab_header(r, "Location"), "/status");

    for (int press = 0; press < 3; press++) {
        SCOPED_TRACE(press);
        r = lab_exchange(lab_post("/network/reboot", "", c));
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(lab_header(r, "Location"), "/network/rebooting");
        EXPECT_EQ(r.body, "");
    }
    r = lab_exchange(lab_get("/network/rebooting"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "<title>Rebooting</title>"));
    EXPECT_TRUE(has(r.body, "<p>The unit is rebooting now. This page will not respond until it is "
                            "back up.</p>"));
    EXPECT_TRUE(has(r.body, "fetch('/network/rebooting'"));
    EXPECT_TRUE(has(r.body, "<a href='/status'>"));
    usleep(3000000);
    EXPECT_EQ(read_file(record), "reboot\n");
    // A reload of the page asks for nothing more.
    lab_exchange(lab_get("/network/rebooting"));
    usleep(2000000);
    EXPECT_EQ(read_file(record), "reboot\n");
}

TEST_F(SettingsTest, FailedRebootCommandCanBeTriedAgain)
{
    start();
    write_file(work + "/bin/systemctl", "#!/bin/sh\necho \"$*\" >> " + record + "\nexit 1\n");
    std::string c = cookie();
    EXPECT_EQ(lab_exchange(lab_post("/network/reboot", "", c)).status, 303);
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: reboot command failed", 20000)) << d.log;
    EXPECT_EQ(lab_header(lab_exchange(lab_get("/network/rebooting")), "Location"), "/status");
    EXPECT_EQ(lab_exchange(lab_post("/network/reboot", "", c)).status, 303);
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: reboot command failed\nbrindletd: reboot command failed",
                             20000));
    EXPECT_EQ(read_file(record), "reboot\nreboot\n");
}

/* ---- every page the daemon makes ---- */

struct PageKind {
    std::string name;
    Reply reply;
};

// One answer of every kind the front door makes itself.
static std::vector<PageKind> every_page(SettingsTest *t)
{
    std::vector<PageKind> pages;
    std::string c = t->cookie();
    auto add = [&](const char *name, const std::string &req) {
        pages.push_back({name, lab_exchange(req, 20000)});
    };
    add("root text", lab_get("/"));
    add("status", lab_get("/status"));
    add("login form", lab_get("/network"));
    add("settings", lab_get("/network", c));
    add("saved", lab_post("/network/save", "dhcp_server=on", c));
    add("settings with a pending change", lab_get("/network", c));
    add("login required", lab_post("/network/save", "dhcp_server=on"));
    add("another site", lab_post("/network/save", "x=1", c + "Origin: http://evil\r\n"));
    add("application down", lab_get("/app"));
    for (int i = 0; i < 5; i++)
        lab_exchange(wrong_login());
    add("too many tries", wrong_login());
    add("rebooting", lab_get("/network/rebooting"));
    lab_run("rm -rf " + t->cfg);
    add("not saved", lab_post("/network/save", "dhcp_server=on", c));
    return pages;
}

TEST_F(SettingsTest, EveryPageIsCleanHtml)
{
    // An interface with addresses: an empty address block would be valid
    // markup, but Tidy warns about it.
    start({"BRINDLET_IFACE=lo"});
    std::string c = cookie();
    std::vector<PageKind> pages = every_page(this);
    pages.push_back({"wrong password", lab_exchange(wrong_login())});
    lab_exchange(lab_post("/network/reboot", "", c));
    pages.push_back({"rebooting, under way", lab_exchange(lab_get("/network/rebooting"))});
    for (auto &p : pages) {
        SCOPED_TRACE(p.name);
        EXPECT_GT(p.reply.status, 0);
        if (lab_header(p.reply, "Content-Type") != "text/html; charset=utf-8" || p.reply.body.empty())
            continue;
        std::string report;
        EXPECT_EQ(lab_tidy(p.reply.body, &report), 0) << report;
    }
}

// The frame and type headers come from the response writer for every
// answer the daemon makes, and never onto the application's answers.
TEST_F(SettingsTest, OwnAnswersCarryFrameAndTypeHeaders)
{
    start();
    for (auto &p : every_page(this)) {
        SCOPED_TRACE(p.name);
        const Reply &r = p.reply;
        EXPECT_EQ(lab_header(r, "X-Frame-Options"), "DENY");
        EXPECT_EQ(lab_header(r, "Content-Security-Policy"), "frame-ancestors 'none'");
        EXPECT_EQ(lab_header(r, "X-Content-Type-Options"), "nosniff");
        std::string type = lab_header(r, "Content-Type");
        if (has(type, "text/plain")) {
            EXPECT_EQ(type, "text/plain; charset=utf-8");
        }
    }
    std::string www = test_tmpdir("settings-www");
    write_file(www + "/app", "from the application\n");
    std::string pid;
    lab_run("python3 -m http.server 8090 --bind 127.0.0.1 --directory " + www +
                " >/dev/null 2>&1 & echo $!",
            &pid);
    app = atoi(pid.c_str());
    long end = now_ms() + 15000;
    while (now_ms() < end && !lab_port_open("127.0.0.1", 8090))
        usleep(50000);
    Reply r = lab_exchange(lab_get("/app"));
    EXPECT_EQ(r.body, "from the application\n");
    EXPECT_EQ(lab_header(r, "X-Frame-Options"), "");
    EXPECT_EQ(lab_header(r, "Content-Security-Policy"), "");
}
