// The daemon's log. A line is built in a fixed buffer and written with
// one call: a journal reader splits on newlines, and two threads writing
// at once must not interleave their words.
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

static const char LOG_PREFIX[] = "brindletd: ";
// Beyond this a line is cut and ends in "..."; no line the daemon makes
// comes near it.
enum { LOG_LINE_MAX = 1024 };

void log_line(const char *fmt, ...)
{
    int saved = errno;
    char line[LOG_LINE_MAX];
    size_t pre = sizeof LOG_PREFIX - 1;
    memcpy(line, LOG_PREFIX, pre);
    va_list ap;
    va_start(ap, fmt);
    // Room kept for the newline.
    int n = vsnprintf(line + pre, sizeof line - pre - 1, fmt, ap);
    va_end(ap);
    size_t len = pre;
    if (n > 0)
        len += (size_t)n < sizeof line - pre - 1 ? (size_t)n : sizeof line - pre - 2;
    if (n > 0 && (size_t)n >= sizeof line - pre - 1)
        memcpy(line + len - 3, "...", 3);
    line[len++] = '\n';
    for (size_t off = 0; off < len;) {
        ssize_t w = write(STDERR_FILENO, line + off, len - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        off += (size_t)w;
    }
    errno = saved;
}

// A line is claimed by swapping the time, so two threads failing at once
// write one line between them.
int log_due(LogThrottle *t, int64_t now_ms, unsigned *skipped)
{
    int64_t last = t->last_ms.load();
    for (;;) {
        if (last != INT64_MIN && now_ms - last < LOG_EVERY_MS) {
            t->skipped++;
            return 0;
        }
        if (t->last_ms.compare_exchange_weak(last, now_ms))
            break;
    }
    *skipped = t->skipped.exchange(0);
    return 1;
}
