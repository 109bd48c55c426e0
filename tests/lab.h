// The end-to-end lab: a private network and mount namespace per test
// process, the real daemon started in it, and a raw HTTP client.
#pragma once
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "testutil.h"

// The settings file as the front door writes it.
static const char FILE_ON[] = "{\n  \"dhcp_server_enabled\": true\n}";
static const char FILE_OFF[] = "{\n  \"dhcp_server_enabled\": false\n}";

inline int has(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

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
    int chunks_complete = 0;    // chunked body: 1 when its last chunk arrived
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
int lab_connect_from(const char *src, const char *ip = "127.0.0.1", int port = 80); // from the loopback address src; fd or -1
int lab_send(int fd, const std::string &bytes);     // 0 or -1
Reply lab_read_reply(int fd, int timeout_ms = 5000); // one response (body by length, chunks or close)
Reply lab_read_head(int fd, int timeout_ms = 5000); // one answer to HEAD: its head; bytes after it in body
int lab_closed(int fd, int timeout_ms);             // 1 when the peer closed (EOF/reset) within the time
// Everything the server sends until it closes, time runs out, or enough
// (when given) says the bytes so far suffice; *closed tells whether it closed.
std::string lab_read_all(int fd, int timeout_ms, int *closed,
                         const std::function<bool(const std::string &)> &enough = nullptr);
Reply lab_exchange(const std::string &bytes, int timeout_ms = 5000); // fresh connection, one request
// As lab_exchange, from the loopback address src (null: the lab's own).
Reply lab_exchange_from(const char *src, const std::string &bytes, int timeout_ms = 5000);
std::string lab_header(const Reply &r, const char *name); // first header by case-blind name, "" if none
int lab_password_changed(const Reply &r);           // 1 when r is a password change's answer of success
int lab_run(const std::string &cmd, std::string *out = nullptr); // shell command status; output captured

// The front door as most tests run it: config folder, no plate, unit7.
// A setting in `more` replaces the default of the same name.
std::vector<std::string> lab_front_env(const std::string &cfg, const std::vector<std::string> &more);
// The recording application (tests/fake_app.py at script) with FAKE_RECORD=rec
// and env, once it has said it is ready; its pid, or -1 with its log in *why.
pid_t lab_fake_app(const std::string &script, const std::string &rec, std::vector<std::string> env,
                   const std::string &log, std::string *why);
long lab_vm_size_kb(pid_t pid);                     // a process's address space in KiB, -1 if unknown
void lab_finish(LabDaemon *d);                      // stop; fail the test if it died early or a sanitizer spoke
std::string lab_get(const std::string &path, const std::string &extra = ""); // GET with Host unit7
std::string lab_post(const std::string &path, const std::string &body,
                     const std::string &extra = ""); // form POST with Host unit7
std::string lab_cookie(const Reply &r);             // "name=value" of the Set-Cookie header
// The factory password every unit ships with, and the password the
// stories choose on their first visit.
static const char LAB_FACTORY_PASSWORD[] = "6093";
static const char LAB_PASSWORD[] = "lab-own-pw-1";
std::string lab_login(const std::string &password = LAB_PASSWORD); // net_tok cookie of a login, "" if refused
// A technician's first visit to a unit still on the factory password:
// log in with it and choose password. The cookie of the login it lands
// with ("name=value"), "" if either step was refused.
std::string lab_first_visit(const std::string &password = LAB_PASSWORD);
// HTML Tidy's verdict on a page: 0 when it has nothing to say, else its
// exit status (1 warnings, 2 errors) with its messages in report.
int lab_tidy(const std::string &html, std::string *report);
// A stand-in systemctl that appends its arguments to record; returns its folder.
std::string lab_fake_systemctl(const std::string &dir, const std::string &record);
// Starts argv[0] (looked up along PATH) with the test's environment plus
// extra, its output appended to log; the child's pid, or -1.
pid_t lab_spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra,
                const std::string &log);
