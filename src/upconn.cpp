// A connection the application kept open saves it and this side a
// connect, an accept and two closes per request, which on a small unit is
// most of the cost of a short answer. It is kept only for the client
// connection whose request opened it: an application that answers late,
// twice, or with bytes its framing did not announce then misleads only
// the client that caused it, never a stranger.
#include "upconn.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "appfail.h"
#include "metrics.h"
#include "reader.h"
#include "uplog.h"
#include "util.h"

static const char APP_HOST[] = "127.0.0.1";
static const int APP_PORT = 8090;
static const int APP_CONNECT_MS = 30000;
static const int APP_TIMEOUT_S = 30;                // default silence the application may keep
static const long APP_TIMEOUT_MAX_S = 86400;
static const char APP_TIMEOUT_ENV[] = "BRINDLET_APP_TIMEOUT";
static const char APP_REUSE_ENV[] = "BRINDLET_APP_REUSE";
static const int PROBE_CONNECT_MS = 1000;
static const int PROBE_IO_TIMEOUT_MS = 1000;
static const int PROBE_LINE_CAP = 256;
static const char PROBE_REQUEST[] =
    "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8090\r\nConnection: close\r\n\r\n";

// Seconds of silence allowed on the application socket, both ways.
static int g_app_timeout_ms = APP_TIMEOUT_S * 1000;
static int g_reuse = 1;

int upconn_no_fd(int err)
{
    return err == EMFILE || err == ENFILE;
}

void upconn_init(void)
{
    g_reuse = (int)env_int(APP_REUSE_ENV, 1, 0, 1, "0 or 1");
    char what[48];
    snprintf(what, sizeof what, "a number of seconds (1 to %ld)", APP_TIMEOUT_MAX_S);
    long s = env_int(APP_TIMEOUT_ENV, APP_TIMEOUT_S, 1, APP_TIMEOUT_MAX_S, what);
    g_app_timeout_ms = (int)s * 1000;
    uplog_init((int)s);
}

int upconn_reuse_on(void)
{
    return g_reuse;
}

int upconn_open(void)
{
    int fd = tcp_connect(APP_HOST, APP_PORT, APP_CONNECT_MS);
    if (fd < 0)
        return -1;
    sock_timeouts(fd, g_app_timeout_ms, g_app_timeout_ms);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Between two requests the application has nothing to say: any byte is a
// late or second answer (or a body its head did not announce), and an
// end means it closed the connection. Either way the next request goes
// on a fresh connection, and the bytes are never read as its answer.
int upconn_idle_clean(int fd)
{
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 1;
    int pending = 0;
    if (n > 0 && ioctl(fd, FIONREAD, &pending) != 0)
        pending = 1;
    metrics_count_app_failure(APP_STRAY);
    uplog_stray(n > 0 ? pending : 0);
    return 0;
}

int upconn_healthy(void)
{
    char line[PROBE_LINE_CAP];
    BufReader br;
    int ok = 0;
    int fd = tcp_connect(APP_HOST, APP_PORT, PROBE_CONNECT_MS);
    if (fd < 0) {
        if (upconn_no_fd(errno))
            return -1;
        metrics_app_answer(0);
        return 0;
    }
    sock_timeouts(fd, PROBE_IO_TIMEOUT_MS, PROBE_IO_TIMEOUT_MS);
    if (write_all(fd, PROBE_REQUEST, sizeof PROBE_REQUEST - 1) == 0) {
        memset(&br, 0, sizeof br);
        br.fd = fd;
        // Only the code counts here, whatever the protocol name says.
        if (br_line(&br, line, sizeof line) > 0) {
            const char *sp = strchr(line, ' ');
            ok = sp && strncmp(sp, " 200 ", 5) == 0;
        }
    }
    close(fd);
    metrics_app_answer(ok);
    return ok;
}
