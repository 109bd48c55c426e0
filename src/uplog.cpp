/*
 * Turns failures between the front door and the application into log lines. The connect, read,
 * body and stray functions each word a detail from an errno, a BodyFail or a byte count, and pass
 * it with a cause to uplog_failure, which asks that cause's throttle before writing. The notice
 * about refused methods goes round the throttles and has its own once-only flag.
 */
#include "uplog.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "appfail.h"
#include "body.h"
#include "log.h"
#include "reader.h"
#include "util.h"

static const char APP_ADDR[] = "127.0.0.1:8090";
static const char METHODS_ENV[] = "BRINDLET_APP_METHODS";
static const char TIMEOUT_ENV[] = "BRINDLET_APP_TIMEOUT";

// One throttle per cause of failure.
static LogThrottle g_throttle[APP_FAILURE_COUNT] = {LOG_THROTTLE_INIT, LOG_THROTTLE_INIT, LOG_THROTTLE_INIT,
                                                    LOG_THROTTLE_INIT, LOG_THROTTLE_INIT, LOG_THROTTLE_INIT};
// A cause added without its own initialiser above would get a zeroed throttle instead of
// LOG_THROTTLE_INIT; this stops the build first.
static_assert(APP_FAILURE_COUNT == 6, "a throttle for every cause");
static std::atomic<int> g_method_told;
// Used only in the wording of the time-out lines; the sockets get their limit elsewhere. It is a
// plain int, so set it before other threads log.
static int g_timeout_s = 30;

void uplog_init(int timeout_s)
{
    g_timeout_s = timeout_s;
}

// Indexes the table unchecked: cause must be from 0 to APP_FAILURE_COUNT - 1.
int uplog_due(int cause, int64_t now_ms, unsigned *skipped)
{
    return log_due(&g_throttle[cause], now_ms, skipped);
}

void uplog_failure(int cause, const char *detail)
{
    unsigned skipped = 0;
    const AppFailureRow *row = appfail_row(cause);
    // The row is tested first, so a cause without one neither indexes the throttles nor uses up a
    // turn.
    if (!row || !uplog_due(cause, mono_ms(), &skipped))
        return;
    // Stays empty when nothing was left out; with 3 skipped the line ends "once a minute; 3 more
    // like it in the last minute)".
    char more[96] = "";
    if (skipped > 0)
        snprintf(more, sizeof more, "; %u more like it in the last minute", skipped);
    log_line("application %s: %s: %s (logged at most once a minute%s)", APP_ADDR, row->log_text, detail, more);
}

void uplog_connect(int err)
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
    uplog_failure(APP_REFUSED, detail);
}

// An err of 0, the connection's end, falls through to APP_CLOSED_EARLY, as do other socket errors.
int uplog_read_cause(int err)
{
    if (is_timeout(err))
        return APP_TIMED_OUT;
    return err == EPROTO ? APP_FAULTY : APP_CLOSED_EARLY;
}

void uplog_read(int err)
{
    char text[160];
    // The fixed sentences replace this pointer and leave text unset.
    const char *detail = text;
    if (is_timeout(err))
        snprintf(text, sizeof text, "no answer within %d s (%s); the client got %d", g_timeout_s, TIMEOUT_ENV,
                 appfail_row(APP_TIMED_OUT)->status);
    else if (err == EPROTO)
        detail = "its status line or headers are not HTTP/1.1 as the front door relays it";
    else if (err == 0)
        detail = "it closed the connection before a complete answer head";
    else
        snprintf(text, sizeof text, "the connection failed before a complete answer head: %s", strerror(err));
    uplog_failure(uplog_read_cause(err), detail);
}

int uplog_body_cause(int fail)
{
    if (fail == BODY_TIMEOUT)
        return APP_TIMED_OUT;
    // An oversized body counts as faulty, like a malformed one.
    return fail == BODY_CUT ? APP_CLOSED_EARLY : APP_FAULTY;
}

void uplog_body(int fail)
{
    char text[160];
    const char *detail = text;
    if (fail == BODY_TIMEOUT)
        snprintf(text, sizeof text, "no more of the answer's body within %d s (%s)", g_timeout_s, TIMEOUT_ENV);
    else if (fail == BODY_CUT)
        detail = "the connection ended inside the answer's body";
    else if (fail == BODY_TOO_LARGE)
        detail = "the answer's body is over the 512 MiB limit";
    else
        detail = "the answer's body is malformed (its chunks or its length)";
    uplog_failure(uplog_body_cause(fail), detail);
}

void uplog_stray(int bytes)
{
    char detail[200];
    if (bytes > 0)
        snprintf(detail, sizeof detail,
                 "%d stray bytes after its last answer; closed, and the client's next request went on a fresh "
                 "connection", bytes);
    else
        snprintf(detail, sizeof detail,
                 "it closed the connection after its last answer; the client's next request went on a fresh one");
    uplog_failure(APP_STRAY, detail);
}

void uplog_method(const char *method)
{
    // The exchange lets exactly one caller through, even among threads: after a line for PUT, a
    // refused DELETE logs nothing.
    if (g_method_told.exchange(1))
        return;
    log_line("%s requests are answered 501: the application gets GET, HEAD and POST, and "
             "further methods only when %s lists them (logged once)",
             method, METHODS_ENV);
}
