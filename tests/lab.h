// The end-to-end lab: a private network and mount namespace per test
// process, the real daemon started in it, and a raw HTTP client.
#pragma once
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "testutil.h"

struct LabDaemon {
    pid_t pid;
    int err_fd;                 // read end of the daemon's stderr
    std::string log;            // stderr collected so far
};

struct Reply {
    int status;                 // -1 when no complete head arrived
    std::vector<std::pair<std::string, std::string>> headers; // in wire order
    std::string head;           // raw head, status line to the blank line
    std::string body;
    int closed;                 // 1 when the server closed after this reply
};

int lab_enter(void);                                // unshare net+mount, private mounts, lo up; 0 or -1
int lab_start(LabDaemon *d, const std::vector<std::string> &env, int wait_port = 80); // 0 once listening
int lab_start_bin(LabDaemon *d, const char *bin, const std::vector<std::string> &env, int wait_port);
int lab_wait_exit(LabDaemon *d, int timeout_ms);    // exit status, 128+sig, or -1 if still running
void lab_drain(LabDaemon *d);                       // pull pending stderr into log
int lab_wait_log(LabDaemon *d, const char *text, int timeout_ms); // 1 when text shows in the log
void lab_stop(LabDaemon *d);                        // kill and reap; log is complete afterwards
int lab_sanitizer_clean(const std::string &log);    // 1 when no sanitizer report is in the log
int lab_port_open(const char *ip, int port);        // 1 when a TCP connect succeeds
int lab_connect(const char *ip = "127.0.0.1", int port = 80);
int lab_send(int fd, const std::string &bytes);     // 0 or -1
Reply lab_read_reply(int fd, int timeout_ms = 5000); // one response (body by Content-Length)
int lab_closed(int fd, int timeout_ms);             // 1 when the peer closed (EOF/reset) within the time
Reply lab_exchange(const std::string &bytes, int timeout_ms = 5000); // fresh connection, one request
std::string lab_header(const Reply &r, const char *name); // first header by case-blind name, "" if none
int lab_run(const std::string &cmd, std::string *out = nullptr); // shell command status; output captured
// Starts argv[0] (looked up along PATH) with the test's environment plus
// extra, its output appended to log; the child's pid, or -1.
pid_t lab_spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra,
                const std::string &log);
