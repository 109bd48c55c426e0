// The front door's /metrics page as a monitoring system reads it: valid
// text for promtool, every figure moving with what clients and the
// application did, and nothing in it that belongs to a client.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <unistd.h>

#include "front_lab.h"
#include "response.h"

// The value of one sample line ("name{labels} value"), -1 when absent.
static double metric(const std::string &text, const std::string &series)
{
    size_t at = 0;
    while ((at = text.find(series + " ", at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n')
            return atof(text.c_str() + at + series.size() + 1);
        at++;
    }
    return -1;
}

static std::string scrape(const char *host = "unit7")
{
    Reply r = lab_exchange(std::string("GET /metrics HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(lab_header(r, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
}

// promtool's verdict on a scrape: "" when clean, its words otherwise;
// the caller skips when promtool is absent.
static std::string promtool_says(const std::string &text, const std::string &dir)
{
    write_file(dir + "/scrape.txt", text);
    std::string out;
    int st = lab_run("promtool check metrics < " + dir + "/scrape.txt 2>&1", &out);
    return st == 0 && out.empty() ? "" : "status " + std::to_string(st) + ": " + out;
}

// A request is counted once its answer is out, so a scrape right after
// the answer may come just before the count: asks again until series has
// grown by want since before (3 s at most). The last scrape's text.
static std::string scrape_until(const std::string &before, const std::string &series, double want)
{
    std::string now;
    long end = now_ms() + 3000;
    do {
        now = scrape();
        if (metric(now, series) - metric(before, series) >= want)
            break;
        usleep(20000);
    } while (now_ms() < end);
    return now;
}

static int have_promtool(void)
{
    return lab_run("command -v promtool >/dev/null") == 0;
}

struct MetricsLab : FrontLab {
    // A fake application answering every request with 200 and a body.
    void start_healthy_app(void)
    {
        start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
};

TEST_F(MetricsLab, ScrapeIsCleanAndCountsEachRouteAndClass)
{
    start();
    start_healthy_app();
    std::string before = scrape();
    EXPECT_TRUE(has(before, std::string("brindletd_build_info{version=\"") + SERVER_VERSION + "\",role=\"frontdoor\"} 1\n"))
        << before;

    // A story: the root, the status page, the settings page, the
    // application twice, a wrong password and a page under a foreign name.
    EXPECT_EQ(lab_exchange(lab_get("/")).status, 200);
    EXPECT_EQ(lab_exchange(lab_get("/status")).status, 200);
    EXPECT_EQ(lab_exchange(lab_get("/network")).status, 200);
    EXPECT_EQ(lab_exchange(lab_get("/app")).status, 200);
    EXPECT_EQ(lab_exchange(lab_get("/app?x=1")).status, 200);
    EXPECT_EQ(lab_exchange(lab_post("/network/login", "password=wrong1")).status, 200);
    EXPECT_EQ(lab_exchange("GET /status HTTP/1.1\r\nHost: evil.example\r\n\r\n").status, 421);
    std::string after = scrape_until(before, "brindletd_requests_total{route=\"proxy\",code=\"2xx\"}", 2);
    after = scrape_until(before, "brindletd_requests_total{route=\"settings\",code=\"2xx\"}", 2);
    after = scrape_until(before, "brindletd_requests_total{route=\"own\",code=\"4xx\"}", 1);
    after = scrape_until(before, "brindletd_requests_total{route=\"own\",code=\"2xx\"}", 3);

    struct Row {
        const char *series;
        double grew;
    } rows[] = {
        {"brindletd_requests_total{route=\"own\",code=\"4xx\"}", 1},
        {"brindletd_requests_total{route=\"settings\",code=\"2xx\"}", 2},
        {"brindletd_requests_total{route=\"proxy\",code=\"2xx\"}", 2},
        {"brindletd_requests_total{route=\"proxy\",code=\"5xx\"}", 0},
        {"brindletd_refused_total{reason=\"host\"}", 1},
        {"brindletd_login_failures_total", 1},
        {"brindletd_app_failures_total{cause=\"refused\"}", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.series);
        ASSERT_GE(metric(before, row.series), 0) << before;
        EXPECT_EQ(metric(after, row.series) - metric(before, row.series), row.grew) << after;
    }
    // The root, the status page and the scrapes themselves are own pages.
    EXPECT_GE(metric(after, "brindletd_requests_total{route=\"own\",code=\"2xx\"}") -
                  metric(before, "brindletd_requests_total{route=\"own\",code=\"2xx\"}"),
              3);
    EXPECT_EQ(metric(after, "brindletd_app_up"), 1) << after;
    EXPECT_EQ(metric(after, "brindletd_dhcp_router{state=\"saved\"}"), 0);
    EXPECT_EQ(metric(after, "brindletd_dhcp_router{state=\"running\"}"), 0);
    EXPECT_EQ(metric(after, "brindletd_connections_max"), 1024);
    // This scrape's own connection is in its exchange.
    EXPECT_GE(metric(after, "brindletd_connections{state=\"exchange\"}"), 1);
    EXPECT_GT(metric(after, "process_resident_memory_bytes"), 0);
    EXPECT_GT(metric(after, "process_open_fds"), 2);
    EXPECT_GT(metric(after, "process_max_fds"), 0);
    double start = metric(after, "process_start_time_seconds");
    EXPECT_LE(start, (double)time(nullptr) + 1);
    EXPECT_GT(start, (double)time(nullptr) - 120);

    // The unit waits for its own password until the first visit gives
    // it one; no client address, token or password in the figures.
    EXPECT_EQ(metric(after, "brindletd_factory_password"), 1) << after;
    std::string cookie = lab_first_visit();
    ASSERT_FALSE(cookie.empty());
    std::string last = scrape();
    EXPECT_EQ(metric(last, "brindletd_factory_password"), 0) << last;
    EXPECT_FALSE(has(last, "127.0.0.1")) << last;
    EXPECT_FALSE(has(last, cookie.substr(cookie.find('=') + 1))) << last;
    EXPECT_FALSE(has(last, "6093")) << last;
    EXPECT_FALSE(has(last, LAB_PASSWORD)) << last;
    EXPECT_LT(last.size(), (size_t)8192);

    // Prometheus's own checker reads the text as a scraper would, with
    // every family holding counts by now.
    if (!have_promtool())
        GTEST_SKIP() << "promtool is absent (Debian package prometheus): the text format is not checked";
    EXPECT_EQ(promtool_says(before, work), "") << before;
    EXPECT_EQ(promtool_says(last, work), "") << last;
}

// Every route of the front door, asked once: each is answered by the
// unit itself (no application runs, so a request that reached for it
// would be a 503) and counted under its own label; none as the proxy's.
TEST_F(MetricsLab, EveryRouteIsTheUnitsOwnAndCountedUnderItsLabel)
{
    start();
    std::string cookie = "Cookie: " + lab_login() + "\r\n";
    struct Row {
        const char *request;
        const char *route;
    } rows[] = {
        {"GET / ", "own"},
        {"HEAD / ", "own"},
        {"GET /status ", "own"},
        {"GET /metrics ", "own"},
        {"GET /network ", "settings"},
        {"GET /network/rebooting ", "settings"},
        {"GET /network/reboot-state ", "settings"},
        {"POST /network/login ", "settings"},
        {"POST /network/save ", "settings"},
        {"POST /network/reboot ", "settings"},
        {"POST /network/password ", "settings"},
        {"POST /network/logout ", "settings"},
    };
    auto sum = [](const std::string &text, const std::string &route) {
        double n = 0;
        for (const char *code : {"1xx", "2xx", "3xx", "4xx", "5xx"})
            n += metric(text, "brindletd_requests_total{route=\"" + route + "\",code=\"" + code + "\"}");
        return n;
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.request);
        std::string was = scrape();
        // The reboot is asked without a login: refused, yet routed and counted.
        std::string req = std::string(row.request) + "HTTP/1.1\r\nHost: unit7\r\n" +
                          (has(row.request, "reboot ") ? "" : cookie);
        if (strncmp(row.request, "POST", 4) == 0)
            req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n";
        Reply r = lab_exchange(req + "Connection: close\r\n\r\n");
        EXPECT_GT(r.status, 0);
        EXPECT_NE(r.status, 503) << r.body;
        // The answer is out before it is counted: wait for the count.
        std::string series = std::string("brindletd_requests_total{route=\"") + row.route + "\",code=\"" +
                             std::to_string(r.status / 100) + "xx\"}";
        std::string now = scrape_until(was, series, 1);
        EXPECT_GE(metric(now, series) - metric(was, series), 1) << now;
        EXPECT_EQ(sum(now, "proxy"), sum(was, "proxy")) << now;
        if (std::string(row.route) == "settings") {
            EXPECT_EQ(sum(now, "settings") - sum(was, "settings"), 1) << now;
        }
    }
}

TEST_F(MetricsLab, AnswersUnderTheHostRuleOfTheStatusPage)
{
    start();
    struct Row {
        const char *host;
        int status;
    } rows[] = {{"unit7", 200}, {"unit7.local:80", 200}, {"192.168.1.9", 200}, {"evil.example", 421}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.host);
        Reply r = lab_exchange(std::string("GET /metrics HTTP/1.1\r\nHost: ") + row.host + "\r\n\r\n");
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(has(r.body, "brindletd_build_info"), row.status == 200);
    }
    // HEAD has the head of GET and no body.
    Reply h = lab_exchange("HEAD /metrics HTTP/1.1\r\nHost: unit7\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "");
}

// Each way the application can fail an exchange lands in its own count,
// and the health probe's answer follows the application within a second.
TEST_F(MetricsLab, ApplicationFailuresAreCountedByCause)
{
    start({"BRINDLET_APP_TIMEOUT=1"});
    std::string m = scrape();
    EXPECT_EQ(metric(m, "brindletd_app_up"), 0) << m;

    struct Row {
        const char *name;
        const char *reply;                         // null: no application at all
        const char *mode;
        const char *cause;
        int status;
    } rows[] = {
        {"nothing listens", nullptr, "reply", "refused", 503},
        {"silent past the time-out", "", "silent", "timed_out", 504},
        {"closed inside its head", "HTTP/1.1 200 OK\r\nContent-Le", "reply", "closed_early", 502},
        {"closed inside its body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "reply", "closed_early", 502},
        {"a status line that is none", "HTTP/1.1 2x0 OK\r\n\r\n", "reply", "faulty_answer", 502},
        {"a folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\nContent-Length: 0\r\n\r\n", "reply", "faulty_answer",
         502},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        reap(&app);
        if (row.reply) {
            write_file(work + "/reply", row.reply);
            start_app({"FAKE_REPLY=" + work + "/reply", std::string("FAKE_MODE=") + row.mode});
        }
        std::string was = scrape();
        std::string series = std::string("brindletd_app_failures_total{cause=\"") + row.cause + "\"}";
        EXPECT_EQ(lab_exchange(lab_get("/x"), 8000).status, row.status);
        std::string now = scrape_until(was, "brindletd_requests_total{route=\"proxy\",code=\"5xx\"}", 1);
        EXPECT_EQ(metric(now, series) - metric(was, series), 1) << now;
        EXPECT_EQ(metric(now, "brindletd_requests_total{route=\"proxy\",code=\"5xx\"}") -
                      metric(was, "brindletd_requests_total{route=\"proxy\",code=\"5xx\"}"),
                  1);
    }

    // A healthy application shows up within a second of the last probe,
    // and down again as soon after it stops.
    reap(&app);
    start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    usleep(1100000);
    EXPECT_EQ(metric(scrape(), "brindletd_app_up"), 1);
    reap(&app);
    usleep(1100000);
    EXPECT_EQ(metric(scrape(), "brindletd_app_up"), 0);
}

// Refusals by reason: each rule made to refuse once.
TEST_F(MetricsLab, RefusalsAreCountedByReason)
{
    start({"BRINDLET_MAX_CONNECTIONS=8", "BRINDLET_MAX_CONNECTIONS_PER_CLIENT=2", "BRINDLET_TEST_HEAD_MS=400",
           "BRINDLET_TEST_PACE_MS=400", "BRINDLET_APP_TIMEOUT=1"});
    write_file(work + "/reply", "");
    start_app({"FAKE_REPLY=" + work + "/reply", "FAKE_MODE=silent"});
    std::string was = scrape();

    // Per-client share: a third connection from one address.
    int a = lab_connect_from("127.0.0.3"), b = lab_connect_from("127.0.0.3");
    usleep(100000);
    int c = lab_connect_from("127.0.0.3");
    EXPECT_EQ(lab_read_reply(c).status, 503);
    close(a);
    close(b);
    close(c);
    // Head deadline: a silent socket and a head cut short.
    int s1 = lab_connect_from("127.0.0.4");
    int s2 = lab_connect_from("127.0.0.5");
    lab_send(s2, "GET / HTTP/1.1\r\nHo");
    EXPECT_TRUE(lab_closed(s1, 3000));
    EXPECT_EQ(lab_read_reply(s2).status, 408);
    close(s1);
    close(s2);
    // Body pace: a body announced and never sent.
    int p = lab_connect_from("127.0.0.6");
    lab_send(p, "POST /up HTTP/1.1\r\nHost: unit7\r\nContent-Length: 100\r\n\r\nab");
    EXPECT_EQ(lab_read_reply(p, 5000).status, 408);
    close(p);
    // Application share: a cap of 8 leaves 7 to exchanges with the
    // (silent) application; the eighth gets "server busy".
    std::vector<int> held;
    for (int i = 0; i < 7; i++) {
        int fd = lab_connect_from(("127.0.1." + std::to_string(i + 1)).c_str());
        lab_send(fd, lab_get("/slow"));
        held.push_back(fd);
    }
    usleep(300000);
    Reply busy = lab_exchange(lab_get("/one-more"));
    EXPECT_EQ(busy.status, 503);
    for (int fd : held)
        close(fd);
    // The held exchanges end at the application's time-out.
    usleep(1500000);

    std::string now = scrape();
    struct Row {
        const char *reason;
        double grew;
    } rows[] = {{"client_share", 1}, {"head_deadline", 2}, {"body_pace", 1}, {"app_share", 1},
                {"connection_cap", 0}, {"descriptors", 0}, {"host", 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.reason);
        std::string series = std::string("brindletd_refused_total{reason=\"") + row.reason + "\"}";
        EXPECT_EQ(metric(now, series) - metric(was, series), row.grew) << now;
    }
}

// Scrapes in parallel with traffic: every answered request is counted
// once, and no counter ever goes back.
TEST_F(MetricsLab, ParallelScrapesSeeCountersOnlyGrow)
{
    start();
    start_healthy_app();
    std::string first = scrape();
    const char *series = "brindletd_requests_total{route=\"proxy\",code=\"2xx\"}";
    std::atomic<int> stop(0), back(0), bad(0);
    std::vector<std::thread> scrapers;
    for (int t = 0; t < 4; t++)
        scrapers.emplace_back([&] {
            double last = 0;
            while (!stop.load()) {
                Reply r = lab_exchange(lab_get("/metrics"));
                if (r.status != 200) {
                    bad++;
                    continue;
                }
                double v = metric(r.body, series);
                if (v < last)
                    back++;
                last = v;
            }
        });
    const int per = 50;
    std::vector<std::thread> clients;
    std::atomic<int> ok(0);
    for (int t = 0; t < 4; t++)
        clients.emplace_back([&, t] {
            for (int i = 0; i < per; i++)
                ok += lab_exchange(lab_get("/app/" + std::to_string(t))).status == 200;
        });
    for (std::thread &th : clients)
        th.join();
    stop = 1;
    for (std::thread &th : scrapers)
        th.join();
    EXPECT_EQ(ok.load(), 4 * per);
    EXPECT_EQ(back.load(), 0);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(metric(scrape_until(first, series, 4 * per), series) - metric(first, series), 4 * per);
}

// Wrong passwords are counted; an address braked after five shows, and
// the saved router setting shows beside the (absent) running router.
TEST_F(MetricsLab, BrakeAndRouterSettingShow)
{
    write_file(cfg + "/netconfig.json", FILE_ON);
    start();
    std::string was = scrape();
    EXPECT_EQ(metric(was, "brindletd_braked_addresses"), 0);
    EXPECT_EQ(metric(was, "brindletd_dhcp_router{state=\"saved\"}"), 1);
    EXPECT_EQ(metric(was, "brindletd_dhcp_router{state=\"running\"}"), 0);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(lab_exchange(lab_post("/network/login", "password=wrong" + std::to_string(i))).status, 200);
    // The sixth try waits: refused before its password is looked at.
    EXPECT_EQ(lab_exchange(lab_post("/network/login", "password=wrong6")).status, 429);
    std::string now = scrape();
    EXPECT_EQ(metric(now, "brindletd_braked_addresses"), 1) << now;
    EXPECT_EQ(metric(now, "brindletd_login_failures_total") - metric(was, "brindletd_login_failures_total"), 5);
    EXPECT_FALSE(has(now, "127.0.0.1"));
}
