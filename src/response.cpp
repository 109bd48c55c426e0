#include "response.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "exchange.h"
#include "text.h"
#include "util.h"

// The build names the version (the package's own), so what a unit says
// it runs is what was installed.
const char SERVER_VERSION[] = BRINDLET_VERSION;
const char SERVER_NAME[] = "TarquellPlatform/" BRINDLET_VERSION;
const char TEXT_PLAIN[] = "text/plain; charset=utf-8";
const char TEXT_HTML[] = "text/html; charset=utf-8";

// Headers on every answer the daemon makes itself: its pages are never
// to be framed by another site or read as another type.
static const char OWN_HEADERS[] =
    "Cache-Control: no-store\r\nX-Frame-Options: DENY\r\n"
    "Content-Security-Policy: frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\n";

const char KEEP_ALIVE_LINE[] = "Connection: keep-alive\r\n";

// Busy is a passing state: the client may come back soon.
static const char BUSY_TEXT[] = "server busy, try again.\n";
static const char BUSY_RETRY[] = "Retry-After: 5\r\n";
// Input still coming after an answer is read and dropped this long or
// this much, then the connection is closed whatever remains.
static const int DRAIN_MS = 2000;
static const size_t DRAIN_MAX = 1048576;

enum {
    UNSUPPORTED_CAP = 64,
    HEAD_CAP = 12288,                              // a Location of 8300 bytes and the fixed lines
};

static const char *reason_phrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

static void http_date(char *out, size_t cap)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    // Names spelled out here so that no locale can change them.
    snprintf(out, cap, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
             months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

static char *http_date_cached(char out[32])
{
    // Formatted once a second per thread, not once an answer.
    static thread_local time_t last = -1;
    static thread_local char text[32];
    time_t now = time(nullptr);
    if (now != last) {
        http_date(text, sizeof text);
        last = now;
    }
    memcpy(out, text, sizeof text);
    return out;
}

void resp_head_start(FixedBuf *o, int status)
{
    char date[32];
    out_cat(o, "HTTP/1.1 ");
    out_uint(o, (uint64_t)(status < 0 ? 0 : status), 10);
    out_cat(o, " ");
    out_cat(o, reason_phrase(status));
    out_cat(o, "\r\nServer: ");
    out_cat(o, SERVER_NAME);
    out_cat(o, "\r\nDate: ");
    out_cat(o, http_date_cached(date));
    out_cat(o, "\r\n");
}

void resp_abort(Exchange *x)
{
    ex_fate(x, EX_CLOSE);
    ex_sent(x, 1);
    shutdown(x->r.fd, SHUT_RDWR);
}

void resp_send(Exchange *x, int status, const char *content_type, const void *body, size_t body_len,
          const char *set_cookie, const char *location)
{
    resp_extra(x, status, content_type, body, body_len, set_cookie, location, nullptr);
}

void resp_extra(Exchange *x, int status, const char *content_type, const void *body, size_t body_len,
                const char *set_cookie, const char *location, const char *extra)
{
    char head[HEAD_CAP];
    FixedBuf o = {head, head + sizeof head - 2, 0};
    resp_head_start(&o, status);
    out_cat(&o, "Content-Type: ");
    out_cat(&o, content_type);
    out_cat(&o, "\r\nContent-Length: ");
    out_uint(&o, body_len, 10);
    out_cat(&o, "\r\n");
    out_cat(&o, OWN_HEADERS);
    if (set_cookie) {
        out_cat(&o, "Set-Cookie: ");
        out_cat(&o, set_cookie);
        out_cat(&o, "\r\n");
    }
    if (location) {
        out_cat(&o, "Location: ");
        out_cat(&o, location);
        out_cat(&o, "\r\n");
    }
    if (extra)
        out_cat(&o, extra);
    if (x->say_alive)
        out_cat(&o, KEEP_ALIVE_LINE);
    // A head cut short would lose a header or the framing: no answer at
    // all is better than a wrong one.
    if (!out_ok(&o)) {
        resp_abort(x);
        return;
    }
    // Two bytes were kept back for the end of the head.
    memcpy(o.p, "\r\n", 2);
    char *p = o.p + 2;
    // Head and body in one write: one segment on the wire for a small answer.
    // HEAD gets the same head, its length included, and no body.
    struct iovec iov[2] = {{head, (size_t)(p - head)}, {const_cast<void *>(body), body_len}};
    int parts = body_len && !x->head_only ? 2 : 1;
    ex_sent(x, status > 0 ? status : 1);
    // An answer that could not go out whole leaves the client waiting for
    // the rest: the connection ends, so it hears that at once.
    if (write_allv(x->r.fd, iov, parts) != 0)
        resp_abort(x);
}

void resp_reject(Exchange *x, int status)
{
    char text[64];
    int n = snprintf(text, sizeof text, "%s\n", reason_phrase(status));
    if (n < 0 || (size_t)n >= sizeof text)
        n = 0;
    resp_send(x, status, TEXT_PLAIN, text, (size_t)n, nullptr, nullptr);
}

int resp_end(Exchange *x, int status)
{
    if (status) {
        ex_fate(x, EX_CLOSE);
        if (!x->status)
            resp_reject(x, status);
    }
    // A connection that ends after an answer went out reads what the
    // client still sends a while, so that the answer is read, not reset.
    return ex_fate(x, x->fate == EX_CLOSE && x->status ? EX_DRAIN : x->fate);
}

// The same path answers a page or JSON by Accept: a cache between here and
// the client must not hand one to a client that asked for the other.
void resp_json(Exchange *x, StrBuf *json)
{
    if (json->failed)
        resp_reject(x, 503);
    else
        resp_extra(x, 200, "application/json", json->data, json->len, nullptr, nullptr, "Vary: Accept\r\n");
    sb_free(json);
}

int resp_unsupported(Exchange *x)
{
    char msg[UNSUPPORTED_CAP];
    int n = snprintf(msg, sizeof msg, "Unsupported method ('%s')", x->q.method);
    if (n < 0)
        n = 0;
    if ((size_t)n >= sizeof msg)
        n = (int)sizeof msg - 1;
    ex_fate(x, EX_CLOSE);
    resp_send(x, 501, TEXT_PLAIN, msg, (size_t)n, nullptr, nullptr);
    return x->fate;
}

void resp_page(Exchange *x, int status, StrBuf *page)
{
    // Memory ran out while the page was built: no half page goes out; the
    // connection ends and the process goes on.
    if (page->failed)
        resp_abort(x);
    else
        resp_send(x, status, TEXT_HTML, page->data ? page->data : "", page->len, nullptr, nullptr);
    sb_free(page);
}

void resp_busy(Exchange *x)
{
    resp_extra(x, 503, TEXT_PLAIN, BUSY_TEXT, sizeof BUSY_TEXT - 1, nullptr, nullptr, BUSY_RETRY);
}

void resp_drain(int fd)
{
    // Closing with unread input makes the kernel reset the connection,
    // and a reset can overtake the answer still on its way to the client.
    if (shutdown(fd, SHUT_WR) != 0)
        return;
    int64_t end = mono_ms() + DRAIN_MS;
    size_t taken = 0;
    char sink[4096];
    for (;;) {
        int64_t left = end - mono_ms();
        if (left <= 0)
            return;
        // Past the byte limit nothing more is read: the client's sending
        // stalls, which leaves it the rest of the time to read the answer
        // and go before the close resets what it still sends.
        int full = taken >= DRAIN_MAX;
        struct pollfd p = {fd, (short)(full ? POLLRDHUP : POLLIN), 0};
        int n = poll(&p, 1, (int)left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || full)
            return;
        ssize_t got = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0)
            return;
        taken += (size_t)got;
    }
}
