#include "uplog.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "body.h"
#include "log.h"
#include "reader.h"
#include "util.h"

static const char APP_ADDR[] = "127.0.0.1:8090";
static const char METHODS_ENV[] = "BRINDLET_APP_METHODS";
static const char TIMEOUT_ENV[] = "BRINDLET_APP_TIMEOUT";

// What each kind of failure means, first words of its line.
static const char *const KIND_TEXT[UP_FAIL_KINDS] = {
    "not reached",
    "no answer in time",
    "connection closed early",
    "faulty answer",
    "kept connection not clean",
};


// One throttle per kind of failure.
static LogThrottle g_throttle[UP_FAIL_KINDS] = {LOG_THROTTLE_INIT, LOG_THROTTLE_INIT, LOG_THROTTLE_INIT,
                                                LOG_THROTTLE_INIT, LOG_THROTTLE_INIT};
static std::atomic<int> g_method_told;
static int g_timeout_s = 30;

void up_log_init(int timeout_s)
{
    g_timeout_s = timeout_s;
}

int up_log_due(int kind, int64_t now_ms, unsigned *skipped)
{
    return log_due(&g_throttle[kind], now_ms, skipped);
}

void up_log_failure(int kind, const char *detail)
{
    unsigned skipped = 0;
    if (kind < 0 || kind >= UP_FAIL_KINDS || !up_log_due(kind, mono_ms(), &skipped))
        return;
    char more[96] = "";
    if (skipped > 0)
        snprintf(more, sizeof more, "; %u more like it in the last minute", skipped);
    log_line("application %s: %s: %s (logged at most once a minute%s)", APP_ADDR, KIND_TEXT[kind], detail, more);
}

void up_log_connect(int err)
{
    char detail[256];
    if (err == ECONNREFUSED)
        snprintf(detail, sizeof detail,
                 "connection refused: nothing listens on %s (an application listening only on ::1, "
                 "on another address or port is not reached)", APP_ADDR);
    else if (err == ETIMEDOUT)
        snprintf(detail, sizeof detail, "the connection was not accepted in time (is the application stuck?)");
    else
        snprintf(detail, sizeof detail, "cannot connect: %s", strerror(err));
    up_log_failure(UP_FAIL_UNREACHED, detail);
}

void up_log_read(int err)
{
    char detail[160];
    if (is_timeout(err)) {
        snprintf(detail, sizeof detail, "no answer within %d s (%s); the client got 504", g_timeout_s,
                 TIMEOUT_ENV);
        up_log_failure(UP_FAIL_SLOW, detail);
    } else if (err == EPROTO) {
        up_log_failure(UP_FAIL_FAULTY, "its status line or headers are not HTTP/1.1 as the front door relays it");
    } else if (err == 0) {
        up_log_failure(UP_FAIL_CLOSED, "it closed the connection before a complete answer head");
    } else {
        snprintf(detail, sizeof detail, "the connection failed before a complete answer head: %s", strerror(err));
        up_log_failure(UP_FAIL_CLOSED, detail);
    }
}

void up_log_body(int fail)
{
    char detail[160];
    if (fail == BODY_TIMEOUT) {
        snprintf(detail, sizeof detail, "no more of the answer's body within %d s (%s)", g_timeout_s, TIMEOUT_ENV);
        up_log_failure(UP_FAIL_SLOW, detail);
    } else if (fail == BODY_CUT) {
        up_log_failure(UP_FAIL_CLOSED, "the connection ended inside the answer's body");
    } else if (fail == BODY_TOO_LARGE) {
        up_log_failure(UP_FAIL_FAULTY, "the answer's body is over the 512 MiB limit");
    } else {
        up_log_failure(UP_FAIL_FAULTY, "the answer's body is malformed (its chunks or its length)");
    }
}

void up_log_stray(int bytes)
{
    char detail[200];
    if (bytes > 0)
        snprintf(detail, sizeof detail,
                 "%d stray bytes after its last answer; closed, and the client's next request went on a fresh "
                 "connection", bytes);
    else
        snprintf(detail, sizeof detail,
                 "it closed the connection after its last answer; the client's next request went on a fresh one");
    up_log_failure(UP_FAIL_STRAY, detail);
}

void up_log_method(const char *method)
{
    if (g_method_told.exchange(1))
        return;
    log_line("%s requests are answered 501: the application gets GET, HEAD and POST, and "
             "further methods only when %s lists them (logged once)",
             method, METHODS_ENV);
}
