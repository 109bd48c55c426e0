/* Test-only seam, loaded into the daemon with LD_PRELOAD: makes the N-th
 * call of one system function, counted from the moment it is armed, fail
 * with a chosen error.
 *
 * Arming: the test writes "<function> <n> <errno> <seq>\n" to the file
 * named by FAULT_CONTROL and sends SIGUSR2; the library answers "fault:
 * armed <seq>" on standard error. "off 0 0 <seq>" disarms. The counter starts
 * at zero with every arming. When the fault fires, one line goes to
 * standard error: "fault: <function> #<n> failed (<errno>)". Errno 0 asks
 * for a short count instead of a failure, where the call may return one
 * (read, write, recv, send): the call moves half its bytes, at least one,
 * and the line says "(short)". Children see the library unarmed: only the
 * arming signal arms it.
 *
 * With FAULT_WATCH naming a folder, every file opened there with O_CREAT
 * (or O_TMPFILE) is told on standard error, armed or not: "fault: create
 * <flags in hex> <path>", so a test can see how each file in the folder
 * came to be. A relative path, which could land anywhere, is told too.
 *
 * Functions: open (open, open64, openat, openat64), read, write (write,
 * writev), recv (recv, recvfrom), send (send, sendto, sendmsg), poll,
 * eventfd, fsync, rename, socket, connect, accept (accept, accept4),
 * pthread_create, fork (fork, clone), malloc (malloc, calloc; not in
 * sanitizer builds, whose runtime owns the allocator and must come before
 * anything that stands in for it: built with FAULT_NO_MALLOC there). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { F_NONE, F_OPEN, F_READ, F_WRITE, F_RECV, F_SEND, F_POLL, F_EVENTFD, F_FSYNC, F_RENAME, F_SOCKET,
       F_CONNECT, F_ACCEPT, F_PTHREAD_CREATE, F_FORK, F_MALLOC, F_COUNT };

static const char *const NAMES[F_COUNT] = {"off",    "open",    "read",   "write",  "recv",
                                           "send",   "poll",    "eventfd", "fsync", "rename",
                                           "socket", "connect", "accept", "pthread_create", "fork",
                                           "malloc"};

/* fire()'s answers: the call goes on, fails, or moves fewer bytes. */
enum { GO = 0, FAIL = 1, SHORT = 2 };

static volatile int g_target;       /* F_*, set by the signal handler */
static volatile long g_nth;
static volatile int g_errno;
static long g_count;                /* calls of the target since arming (atomic) */
static char g_watch[256];           /* FAULT_WATCH, "" when none */

/* Raw system calls only: the handler and the report must not re-enter
 * the functions this library stands in for. */
static long raw_read_file(const char *path, char *buf, size_t cap)
{
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long n = syscall(SYS_read, fd, buf, cap - 1);
    syscall(SYS_close, fd);
    if (n < 0)
        n = 0;
    buf[n] = '\0';
    return n;
}

static void say(const char *s)
{
    syscall(SYS_write, 2, s, strlen(s));
}

static void num(char *out, long v)
{
    char tmp[24];
    int k = 0;
    if (v == 0)
        tmp[k++] = '0';
    while (v > 0 && k < 23) {
        tmp[k++] = (char)('0' + v % 10);
        v /= 10;
    }
    int i = 0;
    while (k > 0)
        out[i++] = tmp[--k];
    out[i] = '\0';
}

static void on_arm(int sig)
{
    (void)sig;
    int saved = errno;
    char buf[128];
    const char *path = getenv("FAULT_CONTROL");
    int target = F_NONE;
    long nth = 0, err = 0, seq = 0;
    if (path && raw_read_file(path, buf, sizeof buf) > 0) {
        char *sp = strchr(buf, ' ');
        if (sp) {
            *sp = '\0';
            for (int i = 0; i < F_COUNT; i++)
                if (strcmp(buf, NAMES[i]) == 0)
                    target = i;
            nth = strtol(sp + 1, &sp, 10);
            err = strtol(sp, &sp, 10);
            seq = strtol(sp, NULL, 10);
        }
    }
    __atomic_store_n(&g_target, F_NONE, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_count, 0, __ATOMIC_SEQ_CST);
    g_nth = nth;
    g_errno = (int)err;
    __atomic_store_n(&g_target, target, __ATOMIC_SEQ_CST);
    char line[48] = "fault: armed ";
    num(line + strlen(line), seq);
    strcat(line, "\n");
    say(line);
    errno = saved;
}

__attribute__((constructor)) static void fault_init(void)
{
    const char *watch = getenv("FAULT_WATCH");
    if (watch && strlen(watch) < sizeof g_watch)
        strcpy(g_watch, watch);
    if (!getenv("FAULT_CONTROL"))
        return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_arm;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, NULL);
}

/* FAIL when this call of f is the one to fail (errno is then set), SHORT
 * when it is to move fewer bytes, else GO. */
static int fire(int f)
{
    if (__atomic_load_n(&g_target, __ATOMIC_ACQUIRE) != f)
        return GO;
    long n = __atomic_add_fetch(&g_count, 1, __ATOMIC_SEQ_CST);
    if (n != g_nth)
        return GO;
    char line[128] = "fault: ";
    strcat(line, NAMES[f]);
    strcat(line, " #");
    num(line + strlen(line), n);
    strcat(line, " failed (");
    if (g_errno == 0)
        strcat(line, "short");
    else
        num(line + strlen(line), g_errno);
    strcat(line, ")\n");
    say(line);
    if (g_errno == 0)
        return SHORT;
    errno = g_errno;
    return FAIL;
}

/* A call that cannot move fewer bytes fails with EINTR when asked to. */
static int fire_fail(int f)
{
    int r = fire(f);
    if (r == SHORT)
        errno = EINTR;
    return r != GO;
}

/* Half of n bytes, at least one. */
static size_t half(size_t n)
{
    return n > 1 ? n / 2 : n;
}

/* Tells how a file is created: the flags and the path, one line. */
static void tell_create(int dirfd, const char *path, int flags)
{
    if (!g_watch[0] || (!(flags & O_CREAT) && (flags & O_TMPFILE) != O_TMPFILE))
        return;
    if (path[0] == '/' && strncmp(path, g_watch, strlen(g_watch)) != 0)
        return;
    char line[600] = "fault: create ";
    static const char HEX[] = "0123456789abcdef";
    char hex[12];
    int k = 0;
    for (int sh = 28; sh >= 0; sh -= 4)
        if (k || (flags >> sh) & 15 || sh == 0)
            hex[k++] = HEX[(flags >> sh) & 15];
    hex[k] = '\0';
    strcat(line, hex);
    strcat(line, " ");
    if (dirfd != AT_FDCWD && path[0] != '/')
        strcat(line, "(at) ");
    strncat(line, path, sizeof line - strlen(line) - 2);
    strcat(line, "\n");
    say(line);
}

#define NEXT(type, name, ...) \
    static type (*real)(__VA_ARGS__); \
    if (!real) \
        real = (type(*)(__VA_ARGS__))dlsym(RTLD_NEXT, name)

typedef int (*OpenFn)(const char *, int, ...);
typedef int (*OpenAtFn)(int, const char *, int, ...);

#define MODE_ARG(flags) \
    mode_t mode = 0; \
    if (((flags) & O_CREAT) || ((flags) & O_TMPFILE) == O_TMPFILE) { \
        va_list ap; \
        va_start(ap, flags); \
        mode = (mode_t)va_arg(ap, int); \
        va_end(ap); \
    }

int open(const char *path, int flags, ...)
{
    static OpenFn real;
    MODE_ARG(flags);
    if (!real)
        real = (OpenFn)dlsym(RTLD_NEXT, "open");
    tell_create(AT_FDCWD, path, flags);
    if (fire_fail(F_OPEN))
        return -1;
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    static OpenFn real;
    MODE_ARG(flags);
    if (!real)
        real = (OpenFn)dlsym(RTLD_NEXT, "open64");
    tell_create(AT_FDCWD, path, flags);
    if (fire_fail(F_OPEN))
        return -1;
    return real(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    static OpenAtFn real;
    MODE_ARG(flags);
    if (!real)
        real = (OpenAtFn)dlsym(RTLD_NEXT, "openat");
    tell_create(dirfd, path, flags);
    if (fire_fail(F_OPEN))
        return -1;
    return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    static OpenAtFn real;
    MODE_ARG(flags);
    if (!real)
        real = (OpenAtFn)dlsym(RTLD_NEXT, "openat64");
    tell_create(dirfd, path, flags);
    if (fire_fail(F_OPEN))
        return -1;
    return real(dirfd, path, flags, mode);
}

ssize_t read(int fd, void *buf, size_t n)
{
    NEXT(ssize_t, "read", int, void *, size_t);
    int r = fire(F_READ);
    if (r == FAIL)
        return -1;
    return real(fd, buf, r == SHORT ? half(n) : n);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    NEXT(ssize_t, "write", int, const void *, size_t);
    int r = fire(F_WRITE);
    if (r == FAIL)
        return -1;
    return real(fd, buf, r == SHORT ? half(n) : n);
}

ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
    NEXT(ssize_t, "writev", int, const struct iovec *, int);
    int r = fire(F_WRITE);
    if (r == FAIL)
        return -1;
    if (r == SHORT && cnt > 0) {
        /* Half of the first piece: a caller must carry on from any byte. */
        struct iovec one = iov[0];
        one.iov_len = half(one.iov_len);
        return real(fd, &one, 1);
    }
    return real(fd, iov, cnt);
}

ssize_t recv(int fd, void *buf, size_t n, int flags)
{
    NEXT(ssize_t, "recv", int, void *, size_t, int);
    int r = fire(F_RECV);
    if (r == FAIL)
        return -1;
    return real(fd, buf, r == SHORT ? half(n) : n, flags);
}

ssize_t recvfrom(int fd, void *buf, size_t n, int flags, struct sockaddr *a, socklen_t *len)
{
    NEXT(ssize_t, "recvfrom", int, void *, size_t, int, struct sockaddr *, socklen_t *);
    int r = fire(F_RECV);
    if (r == FAIL)
        return -1;
    return real(fd, buf, r == SHORT ? half(n) : n, flags, a, len);
}

ssize_t send(int fd, const void *buf, size_t n, int flags)
{
    NEXT(ssize_t, "send", int, const void *, size_t, int);
    int r = fire(F_SEND);
    if (r == FAIL)
        return -1;
    return real(fd, buf, r == SHORT ? half(n) : n, flags);
}

ssize_t sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *a, socklen_t len)
{
    NEXT(ssize_t, "sendto", int, const void *, size_t, int, const struct sockaddr *, socklen_t);
    int r = fire(F_SEND);
    if (r == FAIL)
        return -1;
    return real(fd, buf, r == SHORT ? half(n) : n, flags, a, len);
}

ssize_t sendmsg(int fd, const struct msghdr *m, int flags)
{
    NEXT(ssize_t, "sendmsg", int, const struct msghdr *, int);
    int r = fire(F_SEND);
    if (r == FAIL)
        return -1;
    if (r == SHORT && m->msg_iovlen > 0) {
        struct msghdr cut = *m;
        struct iovec one = m->msg_iov[0];
        one.iov_len = half(one.iov_len);
        cut.msg_iov = &one;
        cut.msg_iovlen = 1;
        return real(fd, &cut, flags);
    }
    return real(fd, m, flags);
}

int poll(struct pollfd *p, nfds_t n, int ms)
{
    NEXT(int, "poll", struct pollfd *, nfds_t, int);
    if (fire_fail(F_POLL))
        return -1;
    return real(p, n, ms);
}

int eventfd(unsigned int v, int flags)
{
    NEXT(int, "eventfd", unsigned int, int);
    if (fire_fail(F_EVENTFD))
        return -1;
    return real(v, flags);
}

int fsync(int fd)
{
    NEXT(int, "fsync", int);
    if (fire_fail(F_FSYNC))
        return -1;
    return real(fd);
}

int rename(const char *from, const char *to)
{
    NEXT(int, "rename", const char *, const char *);
    if (fire_fail(F_RENAME))
        return -1;
    return real(from, to);
}

int socket(int domain, int type, int proto)
{
    NEXT(int, "socket", int, int, int);
    if (fire_fail(F_SOCKET))
        return -1;
    return real(domain, type, proto);
}

int connect(int fd, const struct sockaddr *a, socklen_t len)
{
    NEXT(int, "connect", int, const struct sockaddr *, socklen_t);
    if (fire_fail(F_CONNECT))
        return -1;
    return real(fd, a, len);
}

int accept(int fd, struct sockaddr *a, socklen_t *len)
{
    NEXT(int, "accept", int, struct sockaddr *, socklen_t *);
    if (fire_fail(F_ACCEPT))
        return -1;
    return real(fd, a, len);
}

int accept4(int fd, struct sockaddr *a, socklen_t *len, int flags)
{
    NEXT(int, "accept4", int, struct sockaddr *, socklen_t *, int);
    if (fire_fail(F_ACCEPT))
        return -1;
    return real(fd, a, len, flags);
}

int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
    NEXT(int, "pthread_create", pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (fire(F_PTHREAD_CREATE) != GO)
        return g_errno ? g_errno : EAGAIN;
    return real(t, attr, fn, arg);
}

pid_t fork(void)
{
    NEXT(pid_t, "fork", void);
    if (fire_fail(F_FORK))
        return -1;
    return real();
}

/* A direct clone is a fork by another name; the arguments after flags
 * depend on the flags and are passed on as the caller gave them. */
int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    typedef int (*CloneFn)(int (*)(void *), void *, int, void *, ...);
    static CloneFn real;
    if (!real)
        real = (CloneFn)dlsym(RTLD_NEXT, "clone");
    va_list ap;
    va_start(ap, arg);
    pid_t *ptid = va_arg(ap, pid_t *);
    void *tls = va_arg(ap, void *);
    pid_t *ctid = va_arg(ap, pid_t *);
    va_end(ap);
    if (fire_fail(F_FORK))
        return -1;
    return real(fn, stack, flags, arg, ptid, tls, ctid);
}

#ifndef FAULT_NO_MALLOC
/* dlsym may itself ask calloc for memory before the real one is known:
 * that comes from a small static pool, never freed. */
static char g_boot[4096];
static size_t g_boot_used;
static int g_resolving;

static void *boot_alloc(size_t n)
{
    n = (n + 15) & ~(size_t)15;
    if (g_boot_used + n > sizeof g_boot)
        return NULL;
    void *p = g_boot + g_boot_used;
    g_boot_used += n;
    return p;
}

static int from_boot(const void *p)
{
    return (const char *)p >= g_boot && (const char *)p < g_boot + sizeof g_boot;
}

void *malloc(size_t n)
{
    static void *(*real)(size_t);
    if (!real) {
        if (g_resolving)
            return boot_alloc(n);
        g_resolving = 1;
        real = (void *(*)(size_t))dlsym(RTLD_NEXT, "malloc");
        g_resolving = 0;
    }
    if (fire_fail(F_MALLOC))
        return NULL;
    return real(n);
}

void *calloc(size_t k, size_t n)
{
    static void *(*real)(size_t, size_t);
    if (!real) {
        if (g_resolving) {
            void *p = boot_alloc(k * n);
            if (p)
                memset(p, 0, k * n);
            return p;
        }
        g_resolving = 1;
        real = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
        g_resolving = 0;
    }
    if (fire_fail(F_MALLOC))
        return NULL;
    return real(k, n);
}

void free(void *p)
{
    static void (*real)(void *);
    if (from_boot(p))
        return;
    if (!real) {
        g_resolving = 1;
        real = (void (*)(void *))dlsym(RTLD_NEXT, "free");
        g_resolving = 0;
    }
    real(p);
}
#endif
