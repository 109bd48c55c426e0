// The daemon's log: one line per event on standard error, each starting
// "brindletd: ", written whole so that lines of parallel threads never mix.
// Returns: yes/no as 1/0 (a line due or not).
#pragma once
#include <atomic>
#include <climits>
#include <cstdint>

enum { LOG_EVERY_MS = 60000 };                     // a throttled kind of line: at most one a minute

// One kind of throttled line: when its last line went (INT64_MIN: never)
// and how many were left out since. Start it as LOG_THROTTLE_INIT.
struct LogThrottle {
    std::atomic<int64_t> last_ms;
    std::atomic<unsigned> skipped;
};
#define LOG_THROTTLE_INIT {{INT64_MIN}, {0}}

// Formats one line (without its prefix and newline) and writes it; errno is kept.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// 1 when this kind's line is due at now_ms (skipped: lines left out since the last); 0: leave it out, counted.
int log_due(LogThrottle *t, int64_t now_ms, unsigned *skipped);
