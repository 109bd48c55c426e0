// Small general helpers: writing to descriptors, the monotonic clock,
// reading a small file, socket options, a blocking connect, random tokens
// and whole integers read from text.
// Returns: yes/no as 1/0; success as 0, -1 with errno; byte counts, -1 on failure.
#pragma once
#include <cstddef>
#include <atomic>
#include <cstdint>

struct iovec;

int write_all(int fd, const void *bytes, size_t n); // 0 when all n bytes written, -1 on error
int write_allv(int fd, struct iovec *iov, int cnt); // as write_all over cnt parts (iov is consumed)
int64_t mono_ms(void);                             // monotonic clock in milliseconds
// Monotonic seconds, moved when BRINDLET_TEST_CLOCK_SKEW_FILE names a
// file: "N" adds N seconds, "=N" stops the clock at N (tests only).
int64_t mono_s_skewed(void);
int read_text_file(const char *path, char *buf, size_t size); // bytes read (at most size-1, NUL added), -1 (errno set) if it cannot be opened or read
// The whole of a file of at most max bytes, in a fresh NUL-ended buffer
// the caller frees; a longer file is read as far as max and said once in
// the log (what names it, *said remembers). Null when it cannot be read.
char *read_text_whole(const char *path, size_t max, const char *what, std::atomic<int> *said);
void sock_timeouts(int fd, int recv_ms, int send_ms); // receive and send time-outs; 0 leaves one as it is
int tcp_connect(const char *host, int port, int timeout_ms); // blocking connected IPv4 socket, or -1
// 1 with *out set when text is a whole decimal integer within min..max:
// digits after an optional '-', nothing before or after them. 0 for any
// other text (empty, null, blanks, '+', a prefix, past a long long).
int parse_int(const char *text, long long min, long long max, long long *out);
// A setting from the environment: its integer when it lies in min..max,
// else fallback (unset or empty silently; anything else said once in the
// log as "NAME=VALUE is not WHAT; using FALLBACK").
long env_int(const char *name, long fallback, long min, long max, const char *what);
int hex_token(char *out, size_t size);             // 1 with 32 hex digits from /dev/urandom, else 0
