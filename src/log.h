// The daemon's log: one line per event on standard error, each starting
// "brindletd: ", written whole so that lines of parallel threads never mix.
#pragma once

// Formats one line (without its prefix and newline) and writes it; errno is kept.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
