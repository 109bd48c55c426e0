// Small helpers shared by the unit tests.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A copy of `text` that ends right before an unreadable page, so a read
// past the end faults instead of passing. The pages stay mapped until the
// test process ends; tests make only a few.
char *guarded_copy(const std::string &text);
long now_ms(void);                                 // monotonic clock in milliseconds
std::string test_tmpdir(const char *tag = "unit");  // fresh folder /tmp/brindlet-TAG-XXXXXX
void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);
std::string read_to_end(int fd);                   // everything until end of file or error
int file_exists(const std::string &path);          // 1 when stat succeeds

struct Request;
typedef std::vector<std::pair<std::string, std::string>> Headers;
// A zero-filled parsed request holding just these headers, in this order,
// and no Content-Length; the caller frees it.
Request *request_with(const Headers &hs);
int count_prefix(const std::string &dir, const char *prefix); // entries of dir whose names start with prefix
// Moves the daemon code's login clock (tokens, password brake) this many
// seconds ahead of the monotonic clock, in this process.
void clock_skew(long seconds);

// One file or folder bound over a system path, or an empty tmpfs when src is empty.
struct Overlay {
    std::string src;
    std::string dst;
};

// Runs fn in a child with its own mount namespace (and network namespace
// when newnet is set), the overlays laid over the real paths first, so a
// reader of a fixed path such as /proc/uptime reads a fixture through it
// without touching the machine. fn's text, or "!..." on failure.
std::string in_private_ns(const std::vector<Overlay> &overlays, int newnet,
                          const std::function<std::string(void)> &fn);
