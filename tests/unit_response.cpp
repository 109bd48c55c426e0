// The response writer: exact bytes of every answer the daemon makes.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "response.h"
#include "testutil.h"
#include "text.h"

/* ---- responses ---- */

namespace {

// Replaces the Date header's value by "<date>" after checking that it is an
// IMF-fixdate of a moment between t0 and t1.
std::string strip_date(const std::string &wire, time_t t0, time_t t1)
{
    // The search starts with the line break before the name, so the text "Date: " inside another
    // header's value or in the body's first line is not taken for the header.
    size_t d = wire.find("\r\nDate: ");
    // A failure is returned as text added to the answer. The caller's comparison then fails and
    // prints the reason beside the bytes that were received.
    if (d == std::string::npos)
        return wire + "[no Date]";
    // Skips the eight characters of the line break, "Date:" and the space, so d stands on the
    // first character of the value.
    d += 8;
    size_t e = wire.find("\r\n", d);
    std::string date = wire.substr(d, e - d);
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char wd[4] = "", mon[4] = "", zone[4] = "";
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // The widths keep each word within its four-byte array, including the terminating null. All
    // eight fields must be read for the date to count as good.
    int n = sscanf(date.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s", wd, &tm.tm_mday, mon, &tm.tm_year,
                   &tm.tm_hour, &tm.tm_min, &tm.tm_sec, zone);
    const char *m = strstr(months, mon);
    // The length of 29 rejects a day without its leading zero and text after the zone, which
    // sscanf alone would let through. It is tested before date[3] is read. The month must be three
    // letters at a multiple of three: "Mar" is found at 6 and gives month 2, while "anF" is found
    // at 1 and is refused.
    bool good = n == 8 && date.size() == 29 && date[3] == ',' && strcmp(zone, "GMT") == 0 && m &&
                strlen(mon) == 3 && (m - months) % 3 == 0;
    if (good) {
        tm.tm_mon = (int)((m - months) / 3);
        tm.tm_year -= 1900;
        // timegm reads the fields as UTC, so the time zone of the test machine has no effect.
        time_t t = timegm(&tm);
        struct tm back;
        gmtime_r(&t, &back);
        // The weekday is worked out again from the time itself, so a valid name on the wrong day
        // fails. Both bounds are included because all three times are whole seconds and are often
        // equal.
        good = t >= t0 && t <= t1 && strcmp(wd, days[back.tm_wday]) == 0;
    }
    if (!good)
        return wire + "[bad Date: " + date + "]";
    // Only the value is replaced; the header's name, its place and its line break stay and are
    // compared exactly.
    return wire.substr(0, d) + "<date>" + wire.substr(e);
}

} // namespace

class Resp : public WireTest {};

// Compares whole answers, so the order of the headers, the blank line and the body are fixed as
// well. Set-Cookie and Location come last, and each is absent when its argument is null.
TEST_F(Resp, ExactBytes)
{
    struct Row {
        const char *name;
        int status;
        const char *type;
        std::string body;
        const char *cookie;
        const char *location;
        std::string wire;
    };
    const std::string common = std::string("Server: ") + SERVER_NAME + "\r\nDate: <date>\r\n";
    // Every answer of the daemon's own forbids framing and type sniffing.
    const std::string own = "Cache-Control: no-store\r\nX-Frame-Options: DENY\r\n"
                            "Content-Security-Policy: frame-ancestors 'none'\r\n"
                            "X-Content-Type-Options: nosniff\r\n";
    // Status 418 has no phrase here, yet the space after the number stays. The body with two NUL
    // bytes must be counted as 4, where a length taken by strlen would be 1.
    const Row rows[] = {
        {"plain 200", 200, "text/plain", "123456789", nullptr, nullptr,
         std::string("HTTP/1.1 200 OK\r\n") + common +
             "Content-Type: text/plain\r\nContent-Length: 9\r\n" + own + "\r\n123456789"},
        {"redirect with cookie", 303, "text/html; charset=utf-8", "", "net_tok=ab; Path=/network; HttpOnly",
         "/network",
         std::string("HTTP/1.1 303 See Other\r\n") + common +
             "Content-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n" + own +
             "Set-Cookie: net_tok=ab; Path=/network; HttpOnly\r\nLocation: /network\r\n\r\n"},
        {"unknown status", 418, "text/plain", "", nullptr, nullptr,
         std::string("HTTP/1.1 418 \r\n") + common +
             "Content-Type: text/plain\r\nContent-Length: 0\r\n" + own + "\r\n"},
        {"location only", 302, "text/plain", "x", nullptr, "http://unit7/",
         std::string("HTTP/1.1 302 Found\r\n") + common +
             "Content-Type: text/plain\r\nContent-Length: 1\r\n" + own +
             "Location: http://unit7/\r\n\r\nx"},
        {"NUL bytes in the body", 503, "application/octet-stream", S("a\0\0b"), nullptr, nullptr,
         std::string("HTTP/1.1 503 Service Unavailable\r\n") + common +
             "Content-Type: application/octet-stream\r\nContent-Length: 4\r\n" + own + "\r\n" +
             S("a\0\0b")},
        {"long phrase", 413, "text/plain", "", nullptr, nullptr,
         std::string("HTTP/1.1 413 Request Entity Too Large\r\n") + common +
             "Content-Type: text/plain\r\nContent-Length: 0\r\n" + own + "\r\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The framework calls SetUp once for the whole test, so the loop renews the fixture itself
        // and each row starts without the bytes of the one before.
        TearDown();
        SetUp();
        time_t t0 = time(nullptr);
        resp_send(x, row.status, row.type, row.body.data(), row.body.size(), row.cookie, row.location);
        time_t t1 = time(nullptr);
        EXPECT_EQ(strip_date(written(), t0, t1), row.wire);
    }
}

TEST_F(Resp, PageIsSentAndReleased)
{
    StrBuf page;
    sb_init(&page);
    sb_cat(&page, "<p>hi</p>");
    time_t t0 = time(nullptr);
    resp_page(x, 404, &page);
    time_t t1 = time(nullptr);
    // resp_page takes over the page: it leaves the buffer empty, so the test has no sb_free of its
    // own.
    EXPECT_EQ(page.data, nullptr);
    EXPECT_EQ(page.len, 0u);
    EXPECT_EQ(page.cap, 0u);
    EXPECT_EQ(strip_date(written(), t0, t1),
              "HTTP/1.1 404 Not Found\r\nServer: " + std::string(SERVER_NAME) + "\r\nDate: <date>\r\n"
              "Content-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\nCache-Control: no-store\r\n"
              "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\n"
              "<p>hi</p>");
}

TEST_F(Resp, VanishedClientOnlyFailsTheWrite)
{
    // Writing to a socket whose other end is closed raises SIGPIPE by default, which would end the
    // test program. Getting past both calls is therefore part of the check.
    close(peer);
    // The number may be given to a new descriptor after close, so it is not kept.
    peer = -1;
    std::string body(100000, 'b');
    resp_send(x, 200, "text/plain", body.data(), body.size(), nullptr, nullptr);
    StrBuf page;
    sb_init(&page);
    sb_cat(&page, "x");
    resp_page(x, 200, &page);
    // The page is released even when its bytes cannot be delivered.
    EXPECT_EQ(page.data, nullptr);
}

