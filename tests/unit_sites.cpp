// The pages as handlers, each answering one parsed request on a socket:
// the status page and its JSON, the settings page before a login, the
// router's site under its names, and the DHCP server's supervisor at rest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config.h"
#include "dhcp.h"
#include "network.h"
#include "exchange.h"
#include "route.h"
#include "routersite.h"
#include "routerstate.h"
#include "status.h"
#include "testutil.h"

struct SitesTest : WireTest {
    // The raw answer of handler to one request.
    std::string answer(RouteHandler handler, const std::string &request)
    {
        feed(request);
        ex_reset(x);
        if (!req_parse(r, q))
            return "!unparsed";
        ex_open(x);
        handler(x);
        return written();
    }
};

static void status_answer(Exchange *x)
{
    status_json(x);
}

// The settings folder is a fresh one, so the factory password is in force
// and no router setting is saved.
static void fresh_config(void)
{
    static std::string dir = test_tmpdir("sites-cfg");
    setenv("BRINDLET_CONFIG_DIR", dir.c_str(), 1);
    config_paths_init();
}

TEST_F(SitesTest, TheSettingsPageAsksForTheLoginFirst)
{
    fresh_config();
    std::string a = answer(net_page, "GET /network HTTP/1.1\r\nHost: unit7\r\n\r\n");
    EXPECT_EQ(a.compare(0, 15, "HTTP/1.1 200 OK"), 0) << a;
    EXPECT_NE(a.find("<form method=\"post\" action=\"/network/login\">"), std::string::npos) << a;
    EXPECT_EQ(a.find("action=\"/network/save\""), std::string::npos) << a;
}

TEST_F(SitesTest, ACrossSiteSaveIsRefused)
{
    fresh_config();
    std::string a = answer(net_save, "POST /network/save HTTP/1.1\r\nHost: unit7\r\nOrigin: http://evil.example\r\n"
                                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 14\r\n\r\n"
                                     "dhcp_server=on");
    EXPECT_EQ(a.compare(0, 12, "HTTP/1.1 403"), 0) << a;
    EXPECT_EQ(config_dhcp_enabled(), 0);
}

TEST_F(SitesTest, TheRouterSiteAnswersOnlyUnderItsNames)
{
    unsetenv("BRINDLET_HOSTS");
    struct Row {
        const char *request;
        const char *status_line;
    } rows[] = {
        {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 421"},
        {"POST /nothing HTTP/1.1\r\nHost: 192.168.128.1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 404"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.request);
        TearDown();
        SetUp();
        std::string a = answer(site_handler, row.request);
        EXPECT_EQ(a.compare(0, 12, row.status_line), 0) << a;
    }
}

TEST(Sites, TheStatusJsonIsOneObjectWithTheUnitsFacts)
{
    SKIP_UNLESS_ROOT();
    // A private network: the application probe finds nothing on its port.
    std::string a = in_private_ns({}, 1, [] {
        fresh_config();
        Wire w;
        if (wire_open(&w) != 0)
            return std::string("!wire");
        status_answer(w.x);
        std::string out = wire_written(&w);
        wire_close(&w);
        return out;
    });
    EXPECT_EQ(a.compare(0, 15, "HTTP/1.1 200 OK"), 0) << a;
    size_t body = a.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << a;
    std::string json = a.substr(body + 4);
    while (!json.empty() && json.back() == '\n')
        json.pop_back();
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json.front(), '{');
    EXPECT_EQ(json.back(), '}');
    EXPECT_NE(json.find("\"app_running\":false"), std::string::npos) << json;
    EXPECT_EQ(routerstate_running(), 0);
}

TEST(Sites, NoDhcpServerRunsUntilStarted)
{
    EXPECT_EQ(dhcp_serving(), 0);
}
