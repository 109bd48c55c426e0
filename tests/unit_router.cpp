// The router's hardware address is derived from its parent's, so that it
// is the same at every start and never equals the parent's own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "route.h"
#include "router.h"
#include "routersite.h"
#include "testutil.h"

TEST(RouterMac, DerivesFromParentAddress)
{
    struct Row {
        const char *name;
        const char *parent;
        int rc;
        const char *mac;
    } rows[] = {
        {"fourth octet up by 0x10", "00:14:2d:6a:11:22", 0, "00:14:2d:7a:11:22"},
        {"wraps inside the octet", "00:14:2d:f5:11:22", 0, "00:14:2d:05:11:22"},
        {"no carry into the third octet", "00:14:2d:ff:ff:ff", 0, "00:14:2d:0f:ff:ff"},
        {"0xf0 wraps to zero", "02:00:00:f0:00:01", 0, "02:00:00:00:00:01"},
        {"upper case in, lower case out", "AA:BB:CC:0A:BB:0C", 0, "aa:bb:cc:1a:bb:0c"},
        {"single digits padded", "2:0:0:a:b:c", 0, "02:00:00:1a:0b:0c"},
        {"unreadable interface", "?", -1, nullptr},
        {"empty", "", -1, nullptr},
        {"five octets", "00:14:2d:6a:11", -1, nullptr},
        {"not hex", "00:14:2d:zz:11:22", -1, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        char out[32];
        strcpy(out, "untouched");
        // The parser must not read past the end of the kernel's text.
        EXPECT_EQ(router_mac(guarded_copy(row.parent), out, sizeof out), row.rc);
        if (row.mac) {
            EXPECT_STREQ(out, row.mac);
        }
    }
}

TEST(RouterMac, RefusesBufferTooSmallForWholeAddress)
{
    char out[17];
    EXPECT_EQ(router_mac("00:14:2d:6a:11:22", out, sizeof out), -1);
    char exact[18];
    EXPECT_EQ(router_mac("00:14:2d:6a:11:22", exact, sizeof exact), 0);
    EXPECT_STREQ(exact, "00:14:2d:7a:11:22");
}

// The router site's routes: its figures, targets and lease answer, the
// status site for every other GET and HEAD, the check as the only POST
// page; a row left out of the table moves its path to another page.
TEST(SiteRoutes, Table)
{
    struct Row {
        const char *method;
        const char *path;
        const char *row_path;   // the row that answers; "(any)": the method's fallback; null: 501
        unsigned methods;       // the methods that row allows
    };
    const Row rows[] = {
        {"GET", "/metrics", "/metrics", ROUTE_M_READ},
        {"HEAD", "/metrics", "/metrics", ROUTE_M_READ},
        {"GET", "/prometheus-targets", "/prometheus-targets", ROUTE_M_READ},
        {"GET", "/lease", "/lease", ROUTE_M_READ},
        {"GET", "/", "(any)", ROUTE_M_READ},
        {"HEAD", "/anything", "(any)", ROUTE_M_READ},
        {"GET", "/check", "(any)", ROUTE_M_READ},
        {"POST", "/check", "/check", ROUTE_M_POST},
        {"POST", "/", "(any)", ROUTE_M_POST},
        {"POST", "/metrics", "(any)", ROUTE_M_POST},
        {"PUT", "/", nullptr, 0},
        {"DELETE", "/check", nullptr, 0},
        {"OPTIONS", "/", nullptr, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        const RouteRow *r = site_route(row.method, row.path);
        if (!row.row_path) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->path ? r->path : "(any)", row.row_path);
        EXPECT_EQ(r->methods, row.methods);
    }
}
