#include "util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config.h"
#include "plate.h"

static const size_t SB_FIRST_CAP = 256;
static const size_t RUN_CHUNK = 4096;
static const int RUN_POLL_MS = 20;
static const int RUN_MAX_ARGS = 23;
static const size_t TABLE_TEXT = 16384;
static const char ARP_PATH[] = "/proc/net/arp";
static const int PROBE_TRIES = 6;
static const useconds_t PROBE_WAIT_US = 400000;
static const int PROBE_PORT = 9;

/* ---- string builder ---- */

int g_serving;

// Before the listener serves, a missing allocation means the unit cannot
// work at all; afterwards it fails only the buffer being built, and the
// one exchange that needed it.
static int sb_oom(StrBuf *sb)
{
    if (!g_serving) {
        fputs("brindletd: out of memory\n", stderr);
        exit(1);
    }
    sb->failed = 1;
    return -1;
}

static int sb_reserve(StrBuf *sb, size_t n)
{
    if (sb->failed)
        return -1;
    size_t need = sb->len + n + 1;
    if (need < n)
        return sb_oom(sb);
    if (need <= sb->cap)
        return 0;
    size_t cap = sb->cap ? sb->cap * 2 : SB_FIRST_CAP;
    while (cap < need) {
        if (cap > SIZE_MAX / 2)
            return sb_oom(sb);
        cap *= 2;
    }
    char *p = (char *)realloc(sb->data, cap);
    if (!p)
        return sb_oom(sb);
    sb->data = p;
    sb->cap = cap;
    return 0;
}

void sb_init(StrBuf *sb)
{
    sb->len = 0;
    sb->cap = 0;
    sb->failed = 0;
    sb->data = (char *)malloc(SB_FIRST_CAP);
    if (!sb->data) {
        sb_oom(sb);
        return;
    }
    sb->data[0] = '\0';
    sb->cap = SB_FIRST_CAP;
}

void sb_catn(StrBuf *sb, const void *bytes, size_t n)
{
    if (sb_reserve(sb, n) != 0)
        return;
    if (n)
        memcpy(sb->data + sb->len, bytes, n);
    sb->len += n;
    sb->data[sb->len] = '\0';
}

void sb_cat(StrBuf *sb, const char *text)
{
    // A part that failed to build arrives as null and adds nothing.
    if (text)
        sb_catn(sb, text, strlen(text));
}

void sb_catf(StrBuf *sb, const char *fmt, ...)
{
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return;
    }
    if (sb_reserve(sb, (size_t)n) != 0) {
        va_end(ap2);
        return;
    }
    vsnprintf(sb->data + sb->len, (size_t)n + 1, fmt, ap2);
    va_end(ap2);
    sb->len += (size_t)n;
}

void sb_cat_esc(StrBuf *sb, const char *text)
{
    if (!text)
        return;
    const char *run = text;
    const char *p = text;
    for (; *p; p++) {
        const char *rep = nullptr;
        if (*p == '&')
            rep = "&amp;";
        else if (*p == '<')
            rep = "&lt;";
        else if (*p == '>')
            rep = "&gt;";
        if (!rep)
            continue;
        if (p > run)
            sb_catn(sb, run, (size_t)(p - run));
        sb_cat(sb, rep);
        run = p + 1;
    }
    if (p > run)
        sb_catn(sb, run, (size_t)(p - run));
}

void sb_free(StrBuf *sb)
{
    free(sb->data);
    sb->data = nullptr;
    sb->len = 0;
    sb->cap = 0;
    sb->failed = 0;
}

int write_all(int fd, const void *bytes, size_t n)
{
    const char *p = (const char *)bytes;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

int write_allv(int fd, struct iovec *iov, int cnt)
{
    while (cnt > 0) {
        ssize_t w = writev(fd, iov, cnt);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // Step over what went out; a part written in half is resumed.
        while (cnt > 0 && (size_t)w >= iov->iov_len) {
            w -= (ssize_t)iov->iov_len;
            iov++;
            cnt--;
        }
        if (cnt > 0) {
            iov->iov_base = (char *)iov->iov_base + w;
            iov->iov_len -= (size_t)w;
        }
    }
    return 0;
}

void out_catn(Out *o, const void *bytes, size_t n)
{
    size_t room = (size_t)(o->end - o->p);
    if (n > room) {
        n = room;
        o->cut = 1;
    }
    memcpy(o->p, bytes, n);
    o->p += n;
}

void out_cat(Out *o, const char *text)
{
    out_catn(o, text, strlen(text));
}

void out_uint(Out *o, uint64_t v, int base)
{
    char digits[24];
    int i = (int)sizeof digits;
    do {
        digits[--i] = "0123456789abcdef"[v % (uint64_t)base];
        v /= (uint64_t)base;
    } while (v);
    out_catn(o, digits + i, sizeof digits - (size_t)i);
}

int64_t mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void lc(char *s)
{
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z')
            *s = (char)(*s - 'A' + 'a');
}

int str_has_ci(const char *hay, const char *needle)
{
    size_t n = strlen(needle);
    for (const char *p = hay; *p; p++)
        if (strncasecmp(p, needle, n) == 0)
            return 1;
    return 0;
}

/* ---- command runner ---- */

static long elapsed_ms(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)(now.tv_sec - start->tv_sec) * 1000L + (now.tv_nsec - start->tv_nsec) / 1000000L;
}

// Between fork and exec only async-signal-safe calls are made: the
// daemon is multi-threaded and another thread may hold the malloc lock.
static void child_exec(char *const argv[], int out_fd)
{
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
        dup2(nul, 0);
        if (out_fd < 0)
            dup2(nul, 1);
    }
    if (out_fd >= 0)
        dup2(out_fd, 1);
    if (nul > 2)
        close(nul);
    execvp(argv[0], argv);
    _exit(127);
}

static int wait_child(pid_t pid, int timeout_ms)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(st))
                return WEXITSTATUS(st);
            return -1;
        }
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (elapsed_ms(&start) > timeout_ms) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        usleep(RUN_POLL_MS * 1000);
    }
}

int run_capture(char *const argv[], int timeout_ms, StrBuf *out)
{
    if (!out) {
        pid_t pid = fork();
        if (pid < 0)
            return -1;
        if (pid == 0)
            child_exec(argv, -1);
        return wait_child(pid, timeout_ms);
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        close(p[0]);
        child_exec(argv, p[1]);
    }
    close(p[1]);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    char chunk[RUN_CHUNK];
    for (;;) {
        long remaining = timeout_ms - elapsed_ms(&start);
        if (remaining < 0)
            remaining = 0;
        struct pollfd pfd = {p[0], POLLIN, 0};
        int pr = poll(&pfd, 1, (int)remaining);
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0)
            break;
        ssize_t n = read(p[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sb_catn(out, chunk, (size_t)n);
    }
    close(p[0]);
    return wait_child(pid, timeout_ms);
}

int run_cmd(int timeout_ms, const char *program, ...)
{
    char *argv[RUN_MAX_ARGS + 1];
    int n = 0;
    argv[n++] = const_cast<char *>(program);
    if (program) {
        va_list ap;
        va_start(ap, program);
        while (n < RUN_MAX_ARGS) {
            const char *a = va_arg(ap, const char *);
            if (!a)
                break;
            argv[n++] = const_cast<char *>(a);
        }
        va_end(ap);
    }
    argv[n] = nullptr;
    if (!program)
        return -1;
    return run_capture(argv, timeout_ms, nullptr);
}

/* ---- form codecs ---- */

static int hexval(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void url_decode(char *s)
{
    char *w = s;
    const char *r = s;
    while (*r) {
        if (*r == '+') {
            *w++ = ' ';
            r++;
        } else if (*r == '%' && hexval((unsigned char)r[1]) >= 0 && hexval((unsigned char)r[2]) >= 0) {
            *w++ = (char)(hexval((unsigned char)r[1]) * 16 + hexval((unsigned char)r[2]));
            r += 3;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
}

void url_encode(StrBuf *sb, const char *s)
{
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~')
            sb_catn(sb, p, 1);
        else
            sb_catf(sb, "%%%02X", c);
    }
}

int parse_kv(char *s, KeyValue *kv, int max)
{
    if (max <= 0)
        return 0;
    int n = 0;
    char *p = s;
    while (*p && n < max) {
        while (*p == '&')
            p++;
        if (!*p)
            break;
        char *piece = p;
        char *amp = strchr(p, '&');
        if (amp) {
            *amp = '\0';
            p = amp + 1;
        } else {
            p = piece + strlen(piece);
        }
        char *eq = strchr(piece, '=');
        if (eq) {
            *eq = '\0';
            kv[n].value = eq + 1;
        } else {
            kv[n].value = piece + strlen(piece);
        }
        kv[n].key = piece;
        url_decode(kv[n].key);
        url_decode(kv[n].value);
        n++;
    }
    return n;
}

const char *kv_get(const KeyValue *kv, int n, const char *name)
{
    for (int i = 0; i < n; i++)
        if (strcmp(kv[i].key, name) == 0)
            return kv[i].value;
    return nullptr;
}

/* ---- system readers ---- */

int read_text_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    while (got < size - 1) {
        ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    buf[got] = '\0';
    return (int)got;
}

void fmt_uptime(char *buf, size_t size)
{
    char text[128];
    if (read_text_file("/proc/uptime", text, sizeof text) < 0) {
        snprintf(buf, size, "?");
        return;
    }
    double up = strtod(text, nullptr);
    long s = 0;
    if (up > 0 && up < 9.0e15)
        s = (long)up;
    snprintf(buf, size, "%ldd %02ld:%02ld", s / 86400, (s % 86400) / 3600, (s % 3600) / 60);
}

void utc_now(char *buf, size_t size)
{
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    if (strftime(buf, size, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0 && size > 0)
        buf[0] = '\0';
}

char *iface_mac(const char *ifname, char *out, size_t size)
{
    char path[128];
    char text[64];
    snprintf(path, sizeof path, "/sys/class/net/%s/address", ifname);
    int n = read_text_file(path, text, sizeof text);
    if (n <= 0) {
        snprintf(out, size, "?");
        return out;
    }
    text[strcspn(text, "\n")] = '\0';
    str_cut(out, size, text);
    return out;
}

/* ---- lease file and ARP table ---- */

// Splits text into lines in place; runs of line feeds count as one.
static char *next_line(char **cursor)
{
    char *p = *cursor;
    while (*p == '\n')
        p++;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char *line = p;
    char *nl = strchr(p, '\n');
    if (nl) {
        *nl = '\0';
        *cursor = nl + 1;
    } else {
        *cursor = p + strlen(p);
    }
    return line;
}

int parse_leases(char *text, Lease *out, int max)
{
    if (max <= 0)
        return 0;
    int n = 0;
    char *cur = text;
    char *line;
    while (n < max && (line = next_line(&cur)) != nullptr) {
        char f1[64], f2[64], f3[64], f4[128];
        if (sscanf(line, "%63s %63s %63s %127s", f1, f2, f3, f4) != 4)
            continue;
        time_t t = (time_t)strtoll(f1, nullptr, 10);
        struct tm tm;
        Lease *l = &out[n];
        str_cut(l->ip, sizeof l->ip, f3);
        str_cut(l->mac, sizeof l->mac, f2);
        str_cut(l->hostname, sizeof l->hostname, f4);
        if (!gmtime_r(&t, &tm) || strftime(l->expires, sizeof l->expires, "%Y-%m-%d %H:%M UTC", &tm) == 0)
            snprintf(l->expires, sizeof l->expires, "?");
        n++;
    }
    return n;
}

int parse_arp(char *text, ArpEntry *out, int max)
{
    char *cur = text;
    if (!next_line(&cur) || max <= 0)
        return 0;
    int n = 0;
    char *line;
    while (n < max && (line = next_line(&cur)) != nullptr) {
        char ip[64], hwtype[16], flags[16], mac[64], mask[16], dev[32];
        if (sscanf(line, "%63s %15s %15s %63s %15s %31s", ip, hwtype, flags, mac, mask, dev) != 6)
            continue;
        unsigned long fl = strtoul(flags, nullptr, 16);
        ArpEntry *e = &out[n];
        str_cut(e->ip, sizeof e->ip, ip);
        str_cut(e->mac, sizeof e->mac, mac);
        str_cut(e->dev, sizeof e->dev, dev);
        str_cut(e->state, sizeof e->state, (fl & 0x2) ? "yes" : "stale");
        n++;
    }
    return n;
}

int read_leases(Lease *out, int max)
{
    char text[TABLE_TEXT];
    if (read_text_file(LEASE_PATH, text, sizeof text) < 0)
        return 0;
    return parse_leases(text, out, max);
}

int read_arp(ArpEntry *out, int max)
{
    char text[TABLE_TEXT];
    if (read_text_file(ARP_PATH, text, sizeof text) < 0)
        return 0;
    return parse_arp(text, out, max);
}

static int arp_complete(const char *ip)
{
    static const int ARP_ROWS = 128;
    ArpEntry *rows = (ArpEntry *)calloc(ARP_ROWS, sizeof *rows);
    if (!rows)
        return 0;
    int n = read_arp(rows, ARP_ROWS);
    int alive = 0;
    for (int i = 0; i < n && !alive; i++)
        alive = strcmp(rows[i].ip, ip) == 0 && strcmp(rows[i].state, "yes") == 0 &&
                strcmp(rows[i].mac, "00:00:00:00:00:00") != 0;
    free(rows);
    return alive;
}

int probe_alive(const char *ip)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    struct sockaddr_in dst;
    memset(&dst, 0, sizeof dst);
    dst.sin_family = AF_INET;
    dst.sin_port = htons(PROBE_PORT);
    int alive = 0;
    if (inet_pton(AF_INET, ip, &dst.sin_addr) == 1) {
        for (int i = 0; i < PROBE_TRIES && !alive; i++) {
            if (sendto(s, "x", 1, 0, (struct sockaddr *)&dst, sizeof dst) != 1)
                break;
            usleep(PROBE_WAIT_US);
            alive = arp_complete(ip);
        }
    }
    close(s);
    return alive;
}

int unit_lease_ip(char *out, size_t outsz)
{
    static const int LEASE_ROWS = 128;
    Lease *rows = (Lease *)calloc(LEASE_ROWS, sizeof *rows);
    if (!rows)
        return 0;
    int n = read_leases(rows, LEASE_ROWS);
    int found = 0;
    for (int i = 0; i < n && !found; i++) {
        char mac[64];
        str_cut(mac, sizeof mac, rows[i].mac);
        lc(mac);
        if (strcmp(mac, UNIT_MAC) == 0) {
            str_cut(out, outsz, rows[i].ip);
            found = 1;
        }
    }
    free(rows);
    return found;
}

/* ---- shared routines ---- */

void http_date(char *out, size_t cap)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    // Names spelled out here so that no locale can change them.
    snprintf(out, cap, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
             months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int hex_token(char *out, size_t size)
{
    unsigned char raw[16];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, raw, sizeof raw);
    close(fd);
    if (n != (ssize_t)sizeof raw || size <= 32)
        return 0;
    for (size_t i = 0; i < sizeof raw; i++)
        snprintf(out + 2 * i, 3, "%02x", raw[i]);
    return 1;
}

int tcp_connect(const char *host, int port, int timeout_ms)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    int flags = -1;
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1)
        goto fail;
    flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0)
        goto fail;
    if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        if (errno != EINPROGRESS)
            goto fail;
        struct pollfd pfd = {s, POLLOUT, 0};
        int pr;
        do
            pr = poll(&pfd, 1, timeout_ms);
        while (pr < 0 && errno == EINTR);
        if (pr <= 0)
            goto fail;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            goto fail;
    }
    if (fcntl(s, F_SETFL, flags) < 0)
        goto fail;
    return s;
fail:
    close(s);
    return -1;
}

static uint32_t crc_table[256];
static int crc_ready;

uint32_t crc32z(const void *data, size_t len)
{
    if (!crc_ready) {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            crc_table[n] = c;
        }
        crc_ready = 1;
    }
    if (len == 0)
        return 0;
    const unsigned char *p = (const unsigned char *)data;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++)
        crc = crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

int str_eq_ct(const char *a, const char *b)
{
    size_t la = strlen(a);
    size_t lb = strlen(b);
    // Walk the expected text in full whatever the input, so the time
    // taken says nothing about how many leading bytes matched.
    unsigned char diff = (unsigned char)(la != lb);
    for (size_t i = 0; i < lb; i++) {
        unsigned char ca = i < la ? (unsigned char)a[i] : 0;
        diff |= (unsigned char)(ca ^ (unsigned char)b[i]);
    }
    return diff == 0;
}

void str_cut(char *dst, size_t size, const char *src)
{
    if (size == 0)
        return;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}
