// The settings stories against the real daemon: logging in with curl,
// saving and rebooting, the password rules, requests another site's page
// makes a browser send, password guessing, logins that lapse and log
// out, the router state a reboot has still to bring, the reboot itself,
// the headers and the markup of every page the daemon makes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lab.h"

static const char PASSWORD[] = "6093";      // the factory password, right for a login only
static const char SAVED_ON[] = "Saved. The DHCP router will be <b>ENABLED</b> after the next reboot.";
static const char SAVED_OFF[] = "Saved. The DHCP router will be <b>DISABLED</b> after the next reboot.";
static const char WRONG_TITLE[] = "<title>Wrong password \xE2\x80\x94 Network Configuration</title>";
static const char LOGIN_REQUIRED_TITLE[] = "<title>Login required \xE2\x80\x94 Network Configuration</title>";
static const char NOTHING_CHANGED[] = "<b>Login required: nothing was changed.</b>";
static const char CROSS_SITE[] = "sent by a page of another site";
static const char LOGIN_FORM[] = "<form method=\"post\" action=\"/network/login\">";
static const char SETTINGS_FORM[] = "<form method=\"post\" action=\"/network/save\">";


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

    // A login that may change the settings: the first visit on a unit
    // still on the factory password, a login with the chosen one after.
    std::string cookie()
    {
        return "Cookie: " + (file_exists(cfg + "/netpassword") ? lab_login() : lab_first_visit()) + "\r\n";
    }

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
        EXPECT_TRUE(has(r.body, "Wrong password"));
    }
    // Now every try waits, even one with the right password.
    for (const char *form : {"password=0000", "password=6093", "password=0001"}) {
        SCOPED_TRACE(form);
        Reply r = lab_exchange(lab_post("/network/login", form));
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(lab_header(r, "Retry-After"), "1");
        EXPECT_EQ(lab_header(r, "Set-Cookie"), "");
        EXPECT_EQ(lab_header(r, "Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(has(r.body, "Too many wrong passwords from this address. Try again in 1 second."));
        EXPECT_TRUE(has(r.body, "<title>Too many tries \xE2\x80\x94 Network Configuration</title>"));
        EXPECT_TRUE(has(r.body, "<nav><h1>unit7</h1>"));
    }
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: 5 wrong passwords from 127.0.0.1; next try in 1 s",
                             5000))
        << d.log;
    // Each wrong password after the wait doubles it, up to five minutes;
    // tries refused during a wait do not count. The brake counts whole
    // seconds, so each round starts just after a second begins: the try
    // and the refused one after it then fall in the same second, however
    // slow the build.
    long t = 0;
    int wait = 1;
    std::vector<int> waits;
    for (int i = 0; i < 12; i++) {
        usleep((useconds_t)((1000 - now_ms() % 1000 + 30) * 1000));
        t += wait;
        skew(t);
        Reply r = lab_exchange(wrong_login());
        EXPECT_EQ(r.status, 200) << i;
        wait = atoi(lab_header(lab_exchange(wrong_login()), "Retry-After").c_str());
        waits.push_back(wait);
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

// A connection to the daemon from src, one of the loopback addresses
// 127.0.0.0/8 that the namespace's lo holds, or -1.
static int connect_from(const std::string &src)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    if (inet_pton(AF_INET, src.c_str(), &from.sin_addr) != 1 || inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1 ||
        bind(fd, (sockaddr *)&from, sizeof from) != 0 || connect(fd, (sockaddr *)&to, sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One login try from src on a fresh connection.
static Reply login_from(const std::string &src, const char *password)
{
    int fd = connect_from(src);
    if (fd < 0)
        return Reply{-1, {}, "", "", 0};
    lab_send(fd, lab_post("/network/login", std::string("password=") + password));
    Reply r = lab_read_reply(fd);
    close(fd);
    return r;
}

TEST_F(SettingsTest, BrakedAddressesNeitherLoseTheirBrakeNorLockOutTheTechnician)
{
    start();
    // The login clock stands still: every wait stays pending meanwhile.
    write_file(skew_file, "=100000\n");
    // 1,024 guessing addresses, five wrong passwords each: every slot of
    // the brake's table now holds a braked address.
    for (int i = 0; i < 1024; i++) {
        std::string src = "127.10." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
        int fd = connect_from(src);
        ASSERT_GE(fd, 0) << src;
        for (int k = 0; k < 5; k++) {
            lab_send(fd, wrong_login());
            ASSERT_EQ(lab_read_reply(fd).status, 200) << src << " try " << k;
        }
        close(fd);
        // A line each: read them as they come, or the log's pipe fills.
        lab_drain(&d);
    }
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: 5 wrong passwords from 127.10.5.24; next try in 1 s", 5000));
    // A technician on an address that guessed nothing logs in at once.
    Reply r = login_from("127.20.0.1", PASSWORD);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(lab_header(r, "Set-Cookie").compare(0, 8, "net_tok="), 0) << r.head;
    // Newcomers take no braked address's slot: they share one, and five
    // wrong passwords among them brake them all.
    for (int k = 1; k <= 5; k++)
        EXPECT_EQ(login_from("127.30.0." + std::to_string(k), "0000").status, 200) << k;
    EXPECT_TRUE(lab_wait_log(
        &d, "brindletd: 5 wrong passwords from 127.30.0.5 and other addresses beyond the table; next try in 1 s", 5000))
        << d.log.substr(d.log.size() > 2000 ? d.log.size() - 2000 : 0);
    r = login_from("127.30.0.9", PASSWORD);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(lab_header(r, "Set-Cookie"), "");
    // The first guesser is still braked too: its next wrong password
    // doubles its wait instead of starting afresh.
    write_file(skew_file, "=100002\n");
    r = login_from("127.10.0.1", "0000");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(login_from("127.10.0.1", "0000").status, 429);
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: 6 wrong passwords from 127.10.0.1; next try in 2 s", 5000));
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
    EXPECT_TRUE(has(r.body, NOTHING_CHANGED));

    // Log out: the token is forgotten and the browser told to drop it.
    std::string a = cookie();
    std::string b = cookie();
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", a)).body,
                    "<form method=\"post\" action=\"/network/logout\">\n"
                    "<p><button type=\"submit\">Log out</button></p></form>"));
    r = lab_exchange(lab_post("/network/logout", "", a + "Origin: http://unit7\r\n"));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(lab_header(r, "Location"), "/network?logged-out");
    EXPECT_EQ(lab_header(r, "Set-Cookie"),
              "net_tok=; Path=/network; HttpOnly; SameSite=Strict; Max-Age=0");
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", a)).body, LOGIN_FORM));
    // The page the logout leads to says so, politely, above the form.
    std::string out = lab_exchange(lab_get("/network?logged-out")).body;
    EXPECT_TRUE(has(out, "<title>Logged out \xE2\x80\x94 Network Configuration</title>"));
    EXPECT_TRUE(has(out, "<p id=\"login-msg\" class=\"done\" role=\"status\">You are logged out.</p>"));
    EXPECT_TRUE(has(out, LOGIN_FORM));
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

/* ---- the factory password ---- */

static const char CHOOSE_HEAD[] = "<h2>Choose this unit&#39;s password</h2>";
static const char CHOOSE_FORM[] = "<form method=\"post\" action=\"/network/password\">";
static const char CHOOSE_FIRST[] = "<b>Nothing was changed: choose this unit's password first.</b>";

// The status page's password row, its JSON figure and the metric, as
// "row json metric" of what each says.
static std::string factory_state_said(void)
{
    std::string page = lab_exchange(lab_get("/status"), 20000).body;
    std::string json = lab_exchange(lab_get("/status", "Accept: application/json\r\n"), 20000).body;
    std::string metrics = lab_exchange(lab_get("/metrics")).body;
    std::string row = has(page, "<tr><th>Password</th><td><span style='color:#a00'>FACTORY PASSWORD</span>") ? "factory"
                      : has(page, "<tr><th>Password</th><td>this unit's own</td></tr>")                     ? "own"
                      : has(page, "<tr><th>Password</th><td>set by the service</td></tr>")                  ? "service"
                                                                                                            : "?";
    std::string js = has(json, ",\"factory_password\":true,")    ? "true"
                     : has(json, ",\"factory_password\":false,") ? "false"
                                                                 : "?";
    std::string m = has(metrics, "\nbrindletd_factory_password 1\n")   ? "1"
                    : has(metrics, "\nbrindletd_factory_password 0\n") ? "0"
                                                                       : "?";
    return row + " " + js + " " + m;
}

// The technician's first visit: the factory password opens one form,
// which chooses the unit's own password and nothing else; every other
// action is refused with that form, and a choice that is no password of
// the unit's own is refused with its reason.
TEST_F(SettingsTest, FactoryLoginCanOnlyChooseTheUnitsPassword)
{
    start();
    EXPECT_EQ(factory_state_said(), "factory true 1");
    std::string f = "Cookie: " + lab_login(PASSWORD) + "\r\n";
    Reply page = lab_exchange(lab_get("/network", f));
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(has(page.body, "<title>Choose this unit&#39;s password</title>"));
    EXPECT_TRUE(has(page.body, CHOOSE_HEAD)) << page.body;
    EXPECT_TRUE(has(page.body, "Every unit leaves the factory with the same password"));
    EXPECT_TRUE(has(page.body, "The password must be at least 8 characters long and must not be the factory\npassword."));
    EXPECT_TRUE(has(page.body, CHOOSE_FORM));
    EXPECT_TRUE(has(page.body, "name=\"new\" autocomplete=\"new-password\" minlength=\"8\" required"));
    EXPECT_TRUE(has(page.body, "name=\"again\" autocomplete=\"new-password\" minlength=\"8\" required"));
    EXPECT_TRUE(has(page.body, "action=\"/network/logout\""));
    for (const char *absent : {"name=\"current\"", "dhcp_server", "/network/reboot", SETTINGS_FORM})
        EXPECT_FALSE(has(page.body, absent)) << absent;

    struct {
        const char *path;
        const char *form;
        const char *what;
    } others[] = {
        {"/network/save", "dhcp_server=on", "The setting was not saved."},
        {"/network/save", "dhcp_server=on&confirm=second-router", "The setting was not saved."},
        {"/network/reboot", "", "The unit was not rebooted."},
    };
    for (auto &row : others) {
        SCOPED_TRACE(std::string(row.path) + " " + row.form);
        Reply r = lab_exchange(lab_post(row.path, row.form, f + "Origin: http://unit7\r\n"));
        EXPECT_EQ(r.status, 403);
        EXPECT_TRUE(has(r.body, std::string(CHOOSE_FIRST) + " " + row.what)) << r.body;
        EXPECT_TRUE(has(r.body, "role=\"alert\""));
        EXPECT_TRUE(has(r.body, CHOOSE_FORM));
        EXPECT_FALSE(has(r.body, "dhcp_server"));
    }

    struct {
        const char *name;
        const char *form;
        std::string extra;
        int status;
        const char *said;
    } refused[] = {
        {"the factory password", "new=6093&again=6093", "", 400,
         "the new password is the factory password, which every unit shares."},
        {"seven characters", "new=1234567&again=1234567", "", 400, "the new password is shorter than 8 characters."},
        {"the two differ", "new=abcd-efgh&again=abcd-efgX", "", 400, "the two new passwords differ."},
        {"no repeat", "new=abcd-efgh", "", 400, "the two new passwords differ."},
        {"another site", "new=abcd-efgh&again=abcd-efgh", "Origin: http://attacker.example\r\n", 403,
         "sent by a page of another site"},
    };
    for (auto &row : refused) {
        SCOPED_TRACE(row.name);
        Reply r = lab_exchange(lab_post("/network/password", row.form, f + row.extra));
        EXPECT_EQ(r.status, row.status);
        EXPECT_TRUE(has(r.body, row.said)) << r.body;
        EXPECT_TRUE(has(r.body, "role=\"alert\""));
        if (row.status == 400) {
            EXPECT_TRUE(has(r.body, CHOOSE_HEAD));
            EXPECT_LT(r.body.find(row.said), r.body.find(CHOOSE_FORM));
        }
        EXPECT_FALSE(file_exists(cfg + "/netpassword"));
    }
    usleep(2000000);
    EXPECT_FALSE(file_exists(cfg + "/netconfig.json"));
    EXPECT_FALSE(file_exists(record)) << "a factory login rebooted the unit";
    EXPECT_EQ(factory_state_said(), "factory true 1");

    // The choice: every other login ends, this browser lands on the
    // settings logged in, and the factory password opens nothing more.
    std::string other = "Cookie: " + lab_login(PASSWORD) + "\r\n";
    Reply r = lab_exchange(lab_post("/network/password", "new=own-choice-1&again=own-choice-1",
                                    f + "Origin: http://unit7\r\n"));
    ASSERT_TRUE(lab_password_changed(r)) << r.head << r.body;
    std::string mine = "Cookie: " + lab_cookie(r) + "\r\n";
    Reply landed = lab_exchange(lab_get("/network?password=changed", mine));
    EXPECT_TRUE(has(landed.body, SETTINGS_FORM)) << landed.body;
    EXPECT_TRUE(has(landed.body, "<title>Password changed \xE2\x80\x94 Network Configuration</title>"));
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", f)).body, LOGIN_FORM));
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", other)).body, LOGIN_FORM));
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: password changed", 5000));
    struct stat st;
    ASSERT_EQ(stat((cfg + "/netpassword").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(lab_login(PASSWORD), "");
    EXPECT_NE(lab_login("own-choice-1"), "");
    EXPECT_EQ(lab_exchange(lab_post("/network/save", "dhcp_server=on", mine)).status, 200);
    EXPECT_EQ(read_file(cfg + "/netconfig.json"), FILE_ON);
    EXPECT_EQ(factory_state_said(), "own false 0");
}

// A fleet's service variable still sets the password, and the page then
// leaves it alone; a service variable that is the factory value sets
// none, so the unit asks for its own, and the log says so at start.
TEST_F(SettingsTest, ServicePasswordSetsTheFleetsUnlessItIsTheFactoryOne)
{
    const char *said = "brindletd: BRINDLET_NET_PASSWORD holds the factory password, which every unit shares; it "
                       "is ignored and the unit asks for a password of its own\n";
    start({"BRINDLET_NET_PASSWORD=fleet-pw-1"});
    EXPECT_EQ(factory_state_said(), "service false 0");
    std::string c = "Cookie: " + lab_login("fleet-pw-1") + "\r\n";
    EXPECT_EQ(lab_login(PASSWORD), "");
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", c)).body, SETTINGS_FORM));
    EXPECT_EQ(lab_exchange(lab_post("/network/save", "dhcp_server=on", c)).status, 200);
    lab_drain(&d);
    EXPECT_FALSE(has(d.log, "holds the factory password"));
    lab_stop(&d);

    start({"BRINDLET_NET_PASSWORD=6093"});
    EXPECT_TRUE(lab_wait_log(&d, said, 5000)) << d.log;
    EXPECT_EQ(factory_state_said(), "factory true 1");
    std::string f = "Cookie: " + lab_login(PASSWORD) + "\r\n";
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", f)).body, CHOOSE_HEAD));
    EXPECT_EQ(lab_exchange(lab_post("/network/save", "x=1", f)).status, 403);
    EXPECT_EQ(read_file(cfg + "/netconfig.json"), FILE_ON);
    EXPECT_NE(lab_first_visit(), "");
    EXPECT_EQ(lab_login(PASSWORD), "");
    EXPECT_EQ(factory_state_said(), "own false 0");
    lab_stop(&d);
    // Once, at start, and the chosen password outlives the daemon.
    EXPECT_EQ(d.log.find(said), d.log.rfind(said));
    start({"BRINDLET_NET_PASSWORD=6093"});
    EXPECT_EQ(lab_login(PASSWORD), "");
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", "Cookie: " + lab_login() + "\r\n")).body, SETTINGS_FORM));
}

/* ---- one router per network ---- */

// Turning the router switch on first asks the unit's network for a DHCP
// server; one that answers is named, and the switch is saved only when
// the page is confirmed a second time. Keeping it on asks nothing.
TEST_F(SettingsTest, TurningTheRouterOnAsksTheNetworkFirst)
{
    // The unit's cable, and at its other end, in a network namespace of
    // its own, a network whose DHCP server (real dnsmasq) already serves.
    // It offers at once: the unit asking is one it may know already, as on
    // a network that has served it.
    pid_t other = lab_spawn({"unshare", "-n", "sleep", "600"}, {}, work + "/other.log");
    ASSERT_GT(other, 0);
    usleep(200000);
    std::string in_other = "nsenter -t " + std::to_string(other) + " -n ";
    ASSERT_EQ(lab_run("ip link add unitnet type veth peer name othernet && ip link set othernet netns " +
                      std::to_string(other) + " && ip link set unitnet up && ip addr add 10.77.0.9/24 dev unitnet && " +
                      in_other + "ip link set othernet up && " + in_other + "ip addr add 10.77.0.1/24 dev othernet"),
              0);
    pid_t server = lab_spawn({"nsenter", "-t", std::to_string(other), "-n",
                              "dnsmasq", "-k", "--conf-file=/dev/null", "--port=0", "--interface=othernet",
                              "--bind-interfaces", "--dhcp-range=10.77.0.100,10.77.0.150,12h", "--no-ping",
                              "--dhcp-leasefile=" + work + "/leases", "--pid-file=" + work + "/dnsmasq.pid",
                              "--user=root"},
                             {}, work + "/dnsmasq.log");
    ASSERT_GT(server, 0);
    usleep(500000);
    start({"BRINDLET_IFACE=unitnet"});
    std::string c = cookie();
    Reply r = lab_exchange(lab_post("/network/save", "dhcp_server=on", c), 10000);
    EXPECT_EQ(r.status, 409);
    EXPECT_TRUE(has(r.body, "<title>Another DHCP server answers \xE2\x80\x94 Network Configuration</title>"));
    EXPECT_TRUE(has(r.body, "<b>Not saved: a DHCP server already answers on this network, at 10.77.0.1.</b>"))
        << r.body;
    EXPECT_TRUE(has(r.body, "<input type=\"hidden\" name=\"confirm\" value=\"second-router\">"));
    EXPECT_FALSE(file_exists(cfg + "/netconfig.json"));
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: DHCP router not enabled: a DHCP server answers on unitnet at 10.77.0.1",
                             2000))
        << d.log;
    // The second, explicit step saves.
    r = lab_exchange(lab_post("/network/save", "dhcp_server=on&confirm=second-router", c), 10000);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, SAVED_ON));
    EXPECT_EQ(read_file(cfg + "/netconfig.json"), FILE_ON);
    // Kept on, nothing is asked: the server still answers, yet it saves.
    r = lab_exchange(lab_post("/network/save", "dhcp_server=on", c), 10000);
    EXPECT_EQ(r.status, 200);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);

    // Nobody answers: the switch is saved after the question.
    lab_exchange(lab_post("/network/save", "x=1", c));
    r = lab_exchange(lab_post("/network/save", "dhcp_server=on", c), 10000);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, SAVED_ON));
    EXPECT_FALSE(has(r.body, "could not ask")) << r.body;
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    // An interface that cannot be asked is said so, and the save goes on.
    lab_exchange(lab_post("/network/save", "x=1", c));
    lab_stop(&d);
    start({"BRINDLET_IFACE=nosuchnet"});
    c = cookie();
    r = lab_exchange(lab_post("/network/save", "dhcp_server=on", c), 10000);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "This unit could not ask the network whether another DHCP server answers there "
                            "(nosuchnet: No such device)"))
        << r.body;
    EXPECT_EQ(read_file(cfg + "/netconfig.json"), FILE_ON);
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
    // Until the command has been accepted the page claims no reboot.
    r = lab_exchange(lab_get("/network/rebooting"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "<title>Restarting\xE2\x80\xA6</title>"));
    EXPECT_FALSE(has(r.body, "<p id=\"reboot-claim\">The unit is rebooting now."));
    EXPECT_TRUE(has(r.body, "fetch('/network/reboot-state'"));
    EXPECT_TRUE(has(r.body, "<a href='/status'>"));
    usleep(3000000);
    EXPECT_EQ(read_file(record), "reboot\n");
    EXPECT_TRUE(has(lab_exchange(lab_get("/network/reboot-state")).body, "\"reboot\":\"accepted\"}"));
    r = lab_exchange(lab_get("/network/rebooting"));
    EXPECT_TRUE(has(r.body, "<title>Rebooting</title>"));
    EXPECT_TRUE(has(r.body, "<p id=\"reboot-claim\">The unit is rebooting now. This page will not "
                            "respond until it is back up.</p>"));
    // A reload of the page asks for nothing more.
    lab_exchange(lab_get("/network/rebooting"));
    usleep(2000000);
    EXPECT_EQ(read_file(record), "reboot\n");
}

TEST_F(SettingsTest, FailedRebootCommandIsShownAndCanBeTriedAgain)
{
    start();
    write_file(work + "/bin/systemctl", "#!/bin/sh\necho \"$*\" >> " + record + "\nexit 1\n");
    std::string c = cookie();
    EXPECT_EQ(lab_exchange(lab_post("/network/reboot", "", c)).status, 303);
    EXPECT_TRUE(has(lab_exchange(lab_get("/network/reboot-state")).body, "\"reboot\":\"pending\"}"));
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: reboot command failed", 20000)) << d.log;
    EXPECT_TRUE(has(lab_exchange(lab_get("/network/reboot-state")).body, "\"reboot\":\"failed\"}"));
    // The rebooting page tells the truth and offers the way to try again.
    Reply r = lab_exchange(lab_get("/network/rebooting"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "<title>Reboot failed \xE2\x80\x94 Network Configuration</title>"));
    EXPECT_TRUE(has(r.body, "role=\"alert\"><b>The unit did not restart: the reboot command failed.</b>"));
    EXPECT_TRUE(has(r.body, "<form method=\"post\" action=\"/network/reboot\""));
    EXPECT_FALSE(has(r.body, "rebooting now"));
    EXPECT_EQ(lab_exchange(lab_post("/network/reboot", "", c)).status, 303);
    EXPECT_TRUE(has(lab_exchange(lab_get("/network/rebooting")).body, "<title>Restarting\xE2\x80\xA6</title>"));
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: reboot command failed\nbrindletd: reboot command failed",
                             20000));
    EXPECT_EQ(read_file(record), "reboot\nreboot\n");
}

// Run unprivileged, the daemon asks for the reboot with a request file
// that a root-owned service watches; a file it cannot make is a failure.
TEST_F(SettingsTest, RebootRequestFileIsLeftForTheRebootService)
{
    struct Row {
        const char *name;
        std::string file;
        int made;
        const char *state;
    } rows[] = {
        {"request left", work + "/reboot", 1, "\"reboot\":\"accepted\"}"},
        {"folder missing", work + "/gone/reboot", 0, "\"reboot\":\"failed\"}"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        start({"BRINDLET_REBOOT_FILE=" + row.file});
        EXPECT_EQ(lab_exchange(lab_post("/network/reboot", "", cookie())).status, 303);
        long end = now_ms() + 5000;
        while (access(row.file.c_str(), F_OK) != 0 && !has(d.log, "reboot command failed") && now_ms() < end) {
            usleep(50000);
            lab_drain(&d);
        }
        EXPECT_EQ(access(row.file.c_str(), F_OK) == 0, row.made);
        EXPECT_TRUE(has(lab_exchange(lab_get("/network/reboot-state")).body, row.state));
        EXPECT_EQ(read_file(record), "") << "systemctl is not asked";
        lab_finish(&d);
    }
}

// The rebooting page knows the boot it was made in; only another boot
// identity means the unit restarted.
TEST_F(SettingsTest, RebootStateNamesTheBoot)
{
    std::string boot_file = work + "/boot_id";
    write_file(boot_file, "0f6c2d1e-aaaa-4bbb-8ccc-123456789abc\n");
    start({"BRINDLET_TEST_BOOT_ID_FILE=" + boot_file});
    std::string c = cookie();
    Reply r = lab_exchange(lab_get("/network/reboot-state"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(lab_header(r, "Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"boot\":\"0f6c2d1eaaaa4bbb8ccc123456789abc\",\"reboot\":\"none\"}");
    lab_exchange(lab_post("/network/reboot", "", c));
    r = lab_exchange(lab_get("/network/rebooting"));
    EXPECT_TRUE(has(r.body, "var boot = '0f6c2d1eaaaa4bbb8ccc123456789abc', t0 = Date.now() - "));
    EXPECT_TRUE(has(r.body, "location.replace('/status?restarted=' +"));
    // Only the identity's hex digits reach a page.
    write_file(boot_file, "ab'<cd>\n");
    EXPECT_EQ(lab_exchange(lab_get("/network/reboot-state")).body,
              "{\"boot\":\"abcd\",\"reboot\":\"pending\"}");
    // The status page a restart leads to says how long it took.
    struct {
        const char *query;
        const char *said;
    } rows[] = {
        {"?restarted=42", "it was back 42 seconds after the reboot was asked for."},
        {"?restarted=1", "it was back 1 second after"},
        {"?restarted=0", nullptr},
        {"?restarted=x9", nullptr},
        {"?restarted=99999999", nullptr},
        {"?x=1", nullptr},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.query);
        std::string body = lab_exchange(lab_get(std::string("/status") + row.query), 20000).body;
        EXPECT_EQ(has(body, "The unit restarted:"), row.said != nullptr);
        if (row.said) {
            EXPECT_TRUE(has(body, row.said)) << body;
        }
    }
}

// The service manager's view of the boot wins over /proc, which a
// sandboxed service inside a container may see as the host's; the
// kernel's dashed form and the service manager's plain one compare equal.
TEST_F(SettingsTest, BootIdentityGivenByTheServiceManagerWins)
{
    std::string boot_file = work + "/boot_id";
    write_file(boot_file, "0F6C2D1E-AAAA-4BBB-8CCC-123456789ABC\n");
    struct {
        const char *name;
        std::vector<std::string> env;
        const char *boot;
    } rows[] = {
        {"given", {"BRINDLET_BOOT_ID=5e1f00aa11bb22cc33dd44ee55ff6677"}, "5e1f00aa11bb22cc33dd44ee55ff6677"},
        {"given dashed, upper-case", {"BRINDLET_BOOT_ID=5E1F00AA-11BB-22CC-33DD-44EE55FF6677"},
         "5e1f00aa11bb22cc33dd44ee55ff6677"},
        {"given empty: the kernel's", {"BRINDLET_BOOT_ID="}, "0f6c2d1eaaaa4bbb8ccc123456789abc"},
        {"given without a digit: the kernel's", {"BRINDLET_BOOT_ID=-'<>%-"}, "0f6c2d1eaaaa4bbb8ccc123456789abc"},
        {"not given: the kernel's", {}, "0f6c2d1eaaaa4bbb8ccc123456789abc"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> env = row.env;
        env.push_back("BRINDLET_TEST_BOOT_ID_FILE=" + boot_file);
        start(env);
        EXPECT_EQ(lab_exchange(lab_get("/network/reboot-state")).body,
                  std::string("{\"boot\":\"") + row.boot + "\",\"reboot\":\"none\"}");
        lab_finish(&d);
    }
}

// A login that lapsed while the page stood open: the press changes
// nothing and the answer is the login form, which leads back to /network.
TEST_F(SettingsTest, LapsedLoginGetsTheLoginFormAndChangesNothing)
{
    start();
    skew(0);
    std::string c = cookie();
    std::string chosen = read_file(cfg + "/netpassword");
    skew(1801);
    struct {
        const char *path;
        const char *form;
        const char *what;
    } rows[] = {
        {"/network/save", "dhcp_server=on", "The setting was not saved."},
        {"/network/reboot", "", "The unit was not rebooted."},
        {"/network/password", "current=lab-own-pw-1&new=12345678&again=12345678", "The password was not changed."},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.path);
        Reply r = lab_exchange(lab_post(row.path, row.form, c + "Origin: http://unit7\r\n"));
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(lab_header(r, "Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(has(r.body, LOGIN_REQUIRED_TITLE));
        EXPECT_TRUE(has(r.body, std::string(NOTHING_CHANGED) + " " + row.what));
        EXPECT_TRUE(has(r.body, "role=\"alert\""));
        EXPECT_TRUE(has(r.body, LOGIN_FORM));
        EXPECT_TRUE(has(r.body, "aria-describedby=\"login-msg\""));
    }
    usleep(2000000);
    EXPECT_FALSE(file_exists(cfg + "/netconfig.json"));
    EXPECT_EQ(read_file(cfg + "/netpassword"), chosen);
    EXPECT_FALSE(file_exists(record));
    // Logging in from that page leads back to the settings.
    Reply r = lab_exchange(lab_post("/network/login", std::string("password=") + LAB_PASSWORD));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(lab_header(r, "Location"), "/network");
}

/* ---- the password ---- */

TEST_F(SettingsTest, PasswordChangeRulesAndItsEffect)
{
    start();
    std::string mine = cookie();
    std::string other = cookie();
    std::string chosen = read_file(cfg + "/netpassword");
    std::string form = lab_exchange(lab_get("/network", mine)).body;
    EXPECT_TRUE(has(form, "<form method=\"post\" action=\"/network/password\">"));
    // The browser refuses a short new password before sending it.
    EXPECT_TRUE(has(form, "name=\"new\" autocomplete=\"new-password\" minlength=\"8\" required>"));
    EXPECT_TRUE(has(form, "name=\"again\" autocomplete=\"new-password\" minlength=\"8\" required>"));
    struct {
        const char *name;
        std::string form;
        std::string extra;
        int status;
        const char *said;
    } refused[] = {
        {"wrong current", "current=0000&new=new-pass-1&again=new-pass-1", "", 200,
         "the current password is wrong."},
        {"new ones differ", "current=lab-own-pw-1&new=new-pass-1&again=new-pass-2", "", 400,
         "the two new passwords differ."},
        {"no repeat", "current=lab-own-pw-1&new=new-pass-1", "", 400, "the two new passwords differ."},
        {"the factory password", "current=lab-own-pw-1&new=6093&again=6093", "", 400,
         "the new password is the factory password, which every unit shares."},
        {"seven characters", "current=lab-own-pw-1&new=1234567&again=1234567", "", 400,
         "the new password is shorter than 8 characters."},
        {"seven characters, two bytes each", "current=lab-own-pw-1&new=%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9"
         "&again=%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9", "", 400,
         "the new password is shorter than 8 characters."},
        {"another site", "current=lab-own-pw-1&new=new-pass-1&again=new-pass-1",
         "Origin: http://attacker.example\r\n", 403, "sent by a page of another site"},
    };
    for (auto &row : refused) {
        SCOPED_TRACE(row.name);
        Reply r = lab_exchange(lab_post("/network/password", row.form, mine + row.extra));
        EXPECT_EQ(r.status, row.status);
        EXPECT_TRUE(has(r.body, row.said)) << r.body;
        EXPECT_TRUE(has(r.body, "role=\"alert\""));
        // The reason stands above the form, which is there to try again
        // and holds no password the request sent.
        if (row.status != 403) {
            EXPECT_LT(r.body.find(row.said), r.body.find("action=\"/network/password\""));
            EXPECT_FALSE(has(r.body, "value=\"new-pass"));
        }
        EXPECT_EQ(read_file(cfg + "/netpassword"), chosen);
        EXPECT_NE(lab_login(), "");
    }

    // Eight characters, one of them two bytes long, are enough.
    const char *fresh = "n%C3%A9w-pass";
    Reply r = lab_exchange(lab_post("/network/password",
                                    std::string("current=lab-own-pw-1&new=") + fresh + "&again=" + fresh,
                                    mine + "Origin: http://unit7\r\n"));
    // The change ends on a page of its own, so a reload cannot send it again.
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(lab_header(r, "Location"), "/network?password=changed");
    std::string renewed = "Cookie: " + lab_cookie(r) + "\r\n";
    for (int reload = 0; reload < 2; reload++) {
        Reply done = lab_exchange(lab_get("/network?password=changed", renewed));
        EXPECT_EQ(done.status, 200);
        EXPECT_TRUE(has(done.body, "<title>Password changed \xE2\x80\x94 Network Configuration</title>"));
        EXPECT_TRUE(has(done.body, "Every other login has ended"));
    }
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: password changed", 5000));
    // Stored as a salted record readable by root alone.
    struct stat st;
    ASSERT_EQ(stat((cfg + "/netpassword").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::regex_match(read_file(cfg + "/netpassword"),
                                 std::regex("pbkdf2-sha256\\$\\d+\\$[0-9a-f]{32}\\$[0-9a-f]{64}\n")));
    EXPECT_EQ(count_prefix(cfg, "netpassword."), 0);
    // Every other login ended, the changer's goes on, the old password is refused.
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", other)).body, LOGIN_FORM));
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", mine)).body, LOGIN_FORM));
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", renewed)).body, SETTINGS_FORM));
    EXPECT_EQ(lab_login(), "");
    EXPECT_NE(lab_login(fresh), "");
    // It outlives the daemon.
    lab_stop(&d);
    start();
    EXPECT_EQ(lab_login(), "");
    EXPECT_NE(lab_login(fresh), "");
    // The service's variable still wins, and then the page cannot change it.
    lab_stop(&d);
    start({"BRINDLET_NET_PASSWORD=from-the-service"});
    EXPECT_EQ(lab_login(fresh), "");
    std::string svc = "Cookie: " + lab_login("from-the-service") + "\r\n";
    std::string page = lab_exchange(lab_get("/network", svc)).body;
    EXPECT_TRUE(has(page, "The password is set by the service"));
    EXPECT_FALSE(has(page, "action=\"/network/password\""));
    r = lab_exchange(lab_post("/network/password",
                              "current=from-the-service&new=another-1&again=another-1", svc));
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(has(r.body, "the password is set by the service"));
    EXPECT_NE(lab_login("from-the-service"), "");
}

// The service's password as a credential the service manager hands in
// (a file in CREDENTIALS_DIRECTORY that only the service reads): it works
// like the variable, the variable wins over it, and one that is there
// but cannot be used fails closed, never falling back to the factory one.
TEST_F(SettingsTest, ServicePasswordAsACredential)
{
    struct Row {
        const char *name;
        const char *credential; // file text; null: none; "/": a folder in its place
        const char *variable;   // BRINDLET_NET_PASSWORD, or null
        const char *works;      // a password that logs in, or null: none does
        const char *refused;
        const char *log;        // a line the log must hold, or null
    };
    const Row rows[] = {
        {"credential with an editor's newline", "from-the-credential\n", nullptr, "from-the-credential", PASSWORD,
         nullptr},
        {"credential without newline", "from-the-credential", nullptr, "from-the-credential", PASSWORD, nullptr},
        {"the variable wins", "from-the-credential\n", "from-the-variable", "from-the-variable",
         "from-the-credential", nullptr},
        {"no credential: the factory value", nullptr, nullptr, PASSWORD, "from-the-credential", nullptr},
        {"empty credential", "\n", nullptr, nullptr, PASSWORD, "net-password is empty or too long; every password given on the page is refused"},
        {"unreadable credential", "/", nullptr, nullptr, PASSWORD, "net-password cannot be read: Is a directory; every password given on the page is refused"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string creds = test_tmpdir("settings-creds");
        if (row.credential && std::string(row.credential) == "/") {
            ASSERT_EQ(mkdir((creds + "/net-password").c_str(), 0700), 0);
        } else if (row.credential) {
            write_file(creds + "/net-password", row.credential);
        }
        std::vector<std::string> env = {"CREDENTIALS_DIRECTORY=" + creds};
        if (row.variable)
            env.push_back(std::string("BRINDLET_NET_PASSWORD=") + row.variable);
        start(env);
        EXPECT_EQ(lab_login(row.refused), "");
        if (row.works) {
            std::string svc = "Cookie: " + lab_login(row.works) + "\r\n";
            ASSERT_NE(svc, "Cookie: \r\n");
            EXPECT_EQ(has(lab_exchange(lab_get("/network", svc)).body, "The password is set by the service"),
                      row.credential != nullptr || row.variable != nullptr);
        }
        if (row.log) {
            EXPECT_TRUE(lab_wait_log(&d, row.log, 2000)) << d.log;
        }
        lab_stop(&d);
    }
}

TEST_F(SettingsTest, WrongCurrentPasswordsAreBrakedLikeLogins)
{
    start();
    // The clock stands still: a check slower than the first wait (as under
    // a sanitizer) must not let that wait pass before the next try.
    write_file(skew_file, "=100000\n");
    std::string c = cookie();
    std::string chosen = read_file(cfg + "/netpassword");
    for (int i = 1; i <= 5; i++)
        EXPECT_EQ(lab_exchange(lab_post("/network/password", "current=0000&new=12345678&again=12345678", c))
                      .status,
                  200)
            << i;
    Reply r = lab_exchange(lab_post("/network/password", "current=lab-own-pw-1&new=12345678&again=12345678", c));
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(lab_header(r, "Retry-After"), "1");
    EXPECT_EQ(read_file(cfg + "/netpassword"), chosen);
    // The login form waits as well: one brake for the address.
    EXPECT_EQ(lab_exchange(wrong_login()).status, 429);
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
    auto add = [&](const char *name, const std::string &req) {
        pages.push_back({name, lab_exchange(req, 20000)});
    };
    std::string f = "Cookie: " + lab_login(PASSWORD) + "\r\n";
    add("choose the password", lab_get("/network", f));
    add("choose: too short", lab_post("/network/password", "new=1&again=1", f));
    add("choose first", lab_post("/network/save", "dhcp_server=on", f));
    std::string c = t->cookie();
    add("root text", lab_get("/"));
    add("status", lab_get("/status"));
    add("login form", lab_get("/network"));
    add("settings", lab_get("/network", c));
    add("saved", lab_post("/network/save", "dhcp_server=on", c));
    add("settings with a pending change", lab_get("/network", c));
    add("login required", lab_post("/network/save", "dhcp_server=on"));
    add("another site", lab_post("/network/save", "x=1", c + "Origin: http://evil\r\n"));
    add("password too short", lab_post("/network/password", "current=lab-own-pw-1&new=1&again=1", c));
    add("password changed", lab_get("/network?password=changed", c));
    add("logged out", lab_get("/network?logged-out"));
    add("lapsed login, password", lab_post("/network/password", "current=6093&new=1&again=1"));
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
    std::vector<PageKind> pages = every_page(this);
    std::string c = cookie();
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

/* ---- network settings, login tokens, reboot ---- */

TEST_F(SettingsTest, CurlLogsInSavesAndReboots)
{
    start();
    std::string jar = work + "/jar";
    std::string curl = "curl -s --max-time 20 -c " + jar + " -b " + jar + " ";
    std::string out;

    ASSERT_EQ(lab_run(curl + "http://127.0.0.1/network", &out), 0);
    EXPECT_TRUE(has(out, "<form method=\"post\" action=\"/network/login\">"));
    EXPECT_FALSE(has(out, "dhcp_server"));

    // The first visit: the 303 after the factory login leads curl to the
    // one form it opens, and the password chosen there to the settings.
    ASSERT_EQ(lab_run(curl + "-L -d password=6093 http://127.0.0.1/network/login", &out), 0);
    EXPECT_TRUE(has(out, "<h2>Choose this unit&#39;s password</h2>")) << out;
    EXPECT_FALSE(has(out, "dhcp_server"));
    ASSERT_EQ(lab_run(curl + "-L -d new=curl-own-pw -d again=curl-own-pw http://127.0.0.1/network/password", &out),
              0);
    EXPECT_TRUE(has(out, "<input type=\"checkbox\" aria-describedby=\"router-warning\" "
                         "name=\"dhcp_server\" >"));
    EXPECT_TRUE(has(out, "<button type=\"submit\">Reboot now</button>"));
    // The warning stands above the switch it is about; the button saves.
    EXPECT_LT(out.find("Only ONE unit on a network"), out.find("name=\"dhcp_server\""));
    EXPECT_TRUE(has(out, "<input type=\"submit\" value=\"Save\">"));
    std::string jar_text = read_file(jar);
    EXPECT_TRUE(std::regex_search(
        jar_text, std::regex("#HttpOnly_127\\.0\\.0\\.1\tFALSE\t/network\tFALSE\t0\tnet_tok\t"
                             "[0-9a-f]{32}\n")))
        << jar_text;

    ASSERT_EQ(lab_run(curl + "-d dhcp_server=on http://127.0.0.1/network/save", &out), 0);
    EXPECT_TRUE(has(out, SAVED_ON));
    EXPECT_EQ(read_file(cfg + "/netconfig.json"), FILE_ON);
    // The router starts with the next boot; until then the page says so.
    ASSERT_EQ(lab_run(curl + "http://127.0.0.1/status", &out), 0);
    EXPECT_TRUE(has(out, "<td>ENABLED \xE2\x80\x94 takes effect after the next reboot</td>"));
    ASSERT_EQ(lab_run(curl + "http://127.0.0.1/network", &out), 0);
    EXPECT_TRUE(has(out, "name=\"dhcp_server\" checked>"));

    ASSERT_EQ(lab_run(curl + "-d x=1 http://127.0.0.1/network/save", &out), 0);
    EXPECT_TRUE(has(out, SAVED_OFF));
    EXPECT_EQ(read_file(cfg + "/netconfig.json"), FILE_OFF);

    // The reboot answers with a redirect to a page that a reload cannot repeat.
    ASSERT_EQ(lab_run(curl + "-L -d \"\" http://127.0.0.1/network/reboot", &out), 0);
    EXPECT_TRUE(has(out, "<title>Restarting\xE2\x80\xA6</title>"));
    // The page leaves before the reboot is asked for.
    EXPECT_FALSE(file_exists(record));
    long end = now_ms() + 20000;
    while (now_ms() < end && read_file(record).empty())
        usleep(50000);
    EXPECT_EQ(read_file(record), "reboot\n");
}

TEST_F(SettingsTest, PasswordRulesAndLoginRequired)
{
    start({"BRINDLET_NET_PASSWORD=p&ss w0rd"});
    struct {
        const char *form;
        int ok;
    } logins[] = {
        {"password=p%26ss+w0rd", 1},
        {"password=p%26ss+w0rd&password=bad", 1},
        {"password=bad&password=p%26ss+w0rd", 0},
        {"password=6093", 0},
        {"password=P%26SS+W0RD", 0},
        {"password=p%26ss+w0rd+", 0},
        {"password=", 0},
        {"passwd=p%26ss+w0rd", 0},
        {"", 0},
    };
    for (auto &row : logins) {
        SCOPED_TRACE(row.form);
        Reply r = lab_exchange(lab_post("/network/login", row.form));
        if (row.ok) {
            EXPECT_EQ(r.status, 303);
            EXPECT_EQ(lab_header(r, "Location"), "/network");
            EXPECT_EQ(lab_header(r, "Content-Length"), "0");
            EXPECT_EQ(r.body, "");
            EXPECT_TRUE(std::regex_match(
                lab_header(r, "Set-Cookie"),
                std::regex("net_tok=[0-9a-f]{32}; Path=/network; HttpOnly; SameSite=Strict")));
        } else {
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(has(r.body, WRONG_TITLE));
            EXPECT_TRUE(has(r.body, "action=\"/network/login\""));
            EXPECT_EQ(lab_header(r, "Set-Cookie"), "");
            // A right password clears the count of wrong ones, so the
            // rows never reach the wait between tries.
            EXPECT_NE(lab_login("p%26ss+w0rd"), "");
        }
    }
    // Without a login, save and reboot answer 403 and the connection stays.
    int fd = lab_connect();
    for (std::string req : {lab_post("/network/save", "dhcp_server=on"),
                            lab_post("/network/reboot", ""),
                            lab_post("/network/save", "dhcp_server=on", "Cookie: net_tok=" +
                                                                        std::string(32, '0') +
                                                                        "\r\n")}) {
        lab_send(fd, req);
        Reply r = lab_read_reply(fd);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(lab_header(r, "Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(has(r.body, NOTHING_CHANGED));
        EXPECT_TRUE(has(r.body, LOGIN_FORM));
    }
    lab_send(fd, lab_get("/"));
    EXPECT_EQ(lab_read_reply(fd).body, "Tarquell\n");
    close(fd);
    EXPECT_FALSE(file_exists(cfg + "/netconfig.json"));
    usleep(2000000);
    EXPECT_FALSE(file_exists(record));
}

TEST_F(SettingsTest, EmptyPasswordSettingMeansTheFactoryValue)
{
    start({"BRINDLET_NET_PASSWORD="});
    EXPECT_NE(lab_login("6093"), "");
}

TEST_F(SettingsTest, SaveWithEmptyOrNoBodyAndTheLongFormLimit)
{
    start();
    std::string c = cookie();
    struct {
        const char *name;
        std::string form;
        const char *said;
        const char *file;
    } rows[] = {
        {"empty value enables", "dhcp_server=", SAVED_ON, FILE_ON},
        {"no field disables", "other=1", SAVED_OFF, FILE_OFF},
        {"field inside 4095 bytes", std::string(4095 - 12, 'a') + "&dhcp_server", SAVED_ON,
         FILE_ON},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        Reply r = lab_exchange(lab_post("/network/save", row.form, c));
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(has(r.body, row.said));
        EXPECT_EQ(read_file(cfg + "/netconfig.json"), row.file);
    }
    // A form longer than the reader keeps is refused at once, unread.
    Reply big = lab_exchange(lab_post("/network/save", std::string(4096 - 12, 'a') + "&dhcp_server=", c));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(read_file(cfg + "/netconfig.json"), FILE_ON);
    lab_exchange(lab_post("/network/save", "dhcp_server=on", c));
    Reply r = lab_exchange("POST /network/save HTTP/1.1\r\nHost: unit7\r\n" + c + "\r\n");
    EXPECT_TRUE(has(r.body, SAVED_OFF));
    EXPECT_EQ(read_file(cfg + "/netconfig.json"), FILE_OFF);
}

TEST_F(SettingsTest, OldestOf129LoginsIsRefused)
{
    start();
    std::vector<std::string> toks;
    int fd = lab_connect();
    for (int i = 0; i < 129; i++) {
        lab_send(fd, lab_post("/network/login", "password=6093"));
        Reply r = lab_read_reply(fd);
        ASSERT_EQ(r.status, 303);
        toks.push_back(lab_cookie(r));
    }
    close(fd);
    for (int i : {0, 1, 64, 128}) {
        SCOPED_TRACE(i);
        Reply r = lab_exchange(lab_get("/network", "Cookie: " + toks[i] + "\r\n"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(has(r.body, "action=\"/network/password\""), i != 0);
        EXPECT_EQ(has(r.body, "action=\"/network/login\""), i == 0);
    }
}

TEST_F(SettingsTest, TwoSavesAtOnceLeaveOneWholeSetting)
{
    start();
    std::string c = cookie();
    for (int round = 0; round < 20; round++) {
        Reply on, off;
        std::thread a([&] { on = lab_exchange(lab_post("/network/save", "dhcp_server=on", c)); });
        std::thread b([&] { off = lab_exchange(lab_post("/network/save", "x=1", c)); });
        a.join();
        b.join();
        EXPECT_TRUE(has(on.body, SAVED_ON)) << on.head;
        EXPECT_TRUE(has(off.body, SAVED_OFF)) << off.head;
        std::string f = read_file(cfg + "/netconfig.json");
        EXPECT_TRUE(f == FILE_ON || f == FILE_OFF) << f;
    }
    // No temporary file is left behind.
    EXPECT_EQ(count_prefix(cfg, "netconfig.json."), 0);
}

TEST_F(SettingsTest, FailedSaveSaysNotSaved)
{
    start();
    std::string c = cookie();
    ASSERT_EQ(lab_run("rm -rf " + cfg), 0);
    Reply r = lab_exchange(lab_post("/network/save", "dhcp_server=on", c));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(lab_header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(has(r.body, "<b>not saved</b>"));
    EXPECT_FALSE(has(r.body, "Saved."));
}

TEST_F(SettingsTest, RebootThatCannotStartIsReported)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit does not mix with sanitizer shadow memory";
#endif
    start();
    std::string c = cookie();
    // Idle connections hold every thread stack the C library kept for
    // reuse, so a new thread needs fresh address space.
    std::vector<int> idle;
    for (int i = 0; i < 12; i++)
        idle.push_back(lab_connect());
    int fd = lab_connect();
    lab_send(fd, lab_get("/"));
    ASSERT_EQ(lab_read_reply(fd).status, 200);
    usleep(200000);
    long vm = lab_vm_size_kb(d.pid);
    ASSERT_GT(vm, 0);
    std::string limit = std::to_string((vm + 1024) * 1024);
    ASSERT_EQ(lab_run("prlimit --pid " + std::to_string(d.pid) + " --as=" + limit + ":" + limit),
              0);
    lab_send(fd, lab_post("/network/reboot", "", c));
    Reply r = lab_read_reply(fd);
    lab_run("prlimit --pid " + std::to_string(d.pid) + " --as=unlimited:unlimited");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(has(r.body, "could not start the reboot"));
    EXPECT_FALSE(has(r.body, "rebooting now"));
    close(fd);
    for (int i : idle)
        close(i);
    usleep(2500000);
    EXPECT_FALSE(file_exists(record));
}
