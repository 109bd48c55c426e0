// The names the front door's own pages answer to: no Host, IP literals
// with or without a port, the unit's name with or without ".local", and
// the names the settings list; any other name is another site's.
#include <gtest/gtest.h>

#include <string>

#include "frontdoor.h"
#include "host.h"
#include "metrics.h"
#include "route.h"
#include "testutil.h"

TEST(FrontHost, Table)
{
    struct Row {
        const char *name;
        const char *host;    // null: no Host header
        const char *listed;
        int ok;
    };
    const std::string overlong(300, 'a');
    const Row rows[] = {
        {"no Host", nullptr, "", 1},
        {"IPv4", "192.168.1.20", "", 1},
        {"IPv4 and port", "10.0.0.5:80", "", 1},
        {"IPv6", "[fe80::1]", "", 1},
        {"IPv6 and port", "[2001:db8::7]:8080", "", 1},
        {"the unit's name", "unit7", "", 1},
        {"its name in another case", "UNIT7", "", 1},
        {"its name and port", "unit7:80", "", 1},
        {"its name with a trailing dot", "unit7.", "", 1},
        {"its .local name", "unit7.local", "", 1},
        {"its .local name, any case, dot and port", "Unit7.LOCAL.:80", "", 1},
        {"a listed name", "plant-3.example.com", "scada.lan, plant-3.example.com", 1},
        {"a listed name, spaces between", "scada.lan", "plant-3.example.com scada.lan", 1},
        {"a listed name, any case and trailing dot", "SCADA.lan.", "x.lan,,scada.lan", 1},
        {"a listed name written with its dot", "scada.lan", "scada.lan.", 1},
        {"another name", "evil.example", "", 0},
        {"another name with port", "evil.example:80", "scada.lan", 0},
        {"the unit's name inside another", "unit7.evil.example", "", 0},
        {"another name ending in the unit's", "notunit7", "", 0},
        {"another .local name", "unit8.local", "", 0},
        {"a .local listed name is not implied", "scada.lan.local", "scada.lan", 0},
        {"a part of a listed name", "scada", "scada.lan", 0},
        {"two trailing dots", "unit7..", "", 0},
        {"empty Host", "", "", 0},
        {"only a port", ":80", "", 0},
        {"port that is no number", "unit7:http", "", 0},
        {"port too long", "unit7:123456", "", 0},
        {"IPv4 with a name's dot", "10.0.0.5.", "", 0},
        {"IPv4 of three parts", "10.0.5", "", 0},
        {"IPv6 without brackets", "fe80::1", "", 0},
        {"IPv6 unclosed", "[fe80::1", "", 0},
        {"IPv6 with junk after", "[fe80::1]x", "", 0},
        {"a name in brackets", "[unit7]", "", 0},
        {"overlong", overlong.c_str(), "", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const char *host = row.host ? guarded_copy(row.host) : nullptr;
        EXPECT_EQ(host_ok(host, "unit7", guarded_copy(row.listed)), row.ok);
    }
}

// Each request the front door answers itself reaches its page under its
// route label; anything else of GET, HEAD and POST is the application's,
// and a method nothing allows is refused. A row left out of the table
// sends its page to the application, which a row here notices.
TEST(FrontRoutes, Table)
{
    struct Row {
        const char *method;
        const char *path;
        const char *row_path;   // the row that answers; null: the application's
        int label;              // -1: refused (501)
    };
    const Row rows[] = {
        {"GET", "/", "/", ROUTE_OWN},
        {"HEAD", "/", "/", ROUTE_OWN},
        {"GET", "/status", "/status", ROUTE_OWN},
        {"HEAD", "/status", "/status", ROUTE_OWN},
        {"GET", "/metrics", "/metrics", ROUTE_OWN},
        {"GET", "/network", "/network", ROUTE_SETTINGS},
        {"HEAD", "/network", "/network", ROUTE_SETTINGS},
        {"GET", "/network/rebooting", "/network/rebooting", ROUTE_SETTINGS},
        {"GET", "/network/reboot-state", "/network/reboot-state", ROUTE_SETTINGS},
        {"POST", "/network/login", "/network/login", ROUTE_SETTINGS},
        {"POST", "/network/save", "/network/save", ROUTE_SETTINGS},
        {"POST", "/network/reboot", "/network/reboot", ROUTE_SETTINGS},
        {"POST", "/network/logout", "/network/logout", ROUTE_SETTINGS},
        {"POST", "/network/password", "/network/password", ROUTE_SETTINGS},
        {"GET", "/app/page", nullptr, ROUTE_PROXY},
        {"HEAD", "/app/page", nullptr, ROUTE_PROXY},
        {"POST", "/app/form", nullptr, ROUTE_PROXY},
        {"POST", "/status", nullptr, ROUTE_PROXY},
        {"POST", "/", nullptr, ROUTE_PROXY},
        {"GET", "/network/login", nullptr, ROUTE_PROXY},
        {"GET", "/network/", nullptr, ROUTE_PROXY},
        {"GET", "/status/", nullptr, ROUTE_PROXY},
        {"get", "/", nullptr, -1},
        {"DELETE", "/status", nullptr, -1},
        {"PUT", "/app/page", nullptr, -1},
        {"CONNECT", "/", nullptr, -1},
        {"TRACE", "/", nullptr, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        const RouteRow *r = frontdoor_route(row.method, row.path);
        if (row.label < 0) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->label, row.label);
        EXPECT_STREQ(r->path ? r->path : "(any)", row.row_path ? row.row_path : "(any)");
    }
}
