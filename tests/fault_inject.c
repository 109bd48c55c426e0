/* Test-only seam, loaded into the daemon with LD_PRELOAD: makes the N-th
 * call of one system function, counted from the moment it is armed, fail
 * with a chosen error.
 *
 * Arming: the test writes "<function> <n> <errno> <seq>\n" to the file
 * named by FAULT_CONTROL and sends SIGUSR2; the library answers "fault:
 * armed <seq>" on standard error. "off 0 0 <seq>" disarms. The counter starts
 * at zero with every arming. When the fault fires, one line goes to
 * standard error: "fault: <function> #<n> failed (<errno>)". Children see
 * the library unarmed: only the arming signal arms it.
 *
 * Functions: open (open, open64, openat, openat64), read, write (write,
 * writev), fsync, rename, socket, connect, accept (accept, accept4),
 * pthread_create, fork, malloc (malloc, calloc; not in sanitizer builds,
 * whose runtime owns the allocator and must come before anything that
 * stands in for it: built with FAULT_NO_MALLOC there). */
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
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { F_NONE, F_OPEN, F_READ, F_WRITE, F_FSYNC, F_RENAME, F_SOCKET, F_CONNECT, F_ACCEPT, F_PTHREAD_CREATE,
       F_FORK, F_MALLOC, F_COUNT };

static const char *const NAMES[F_COUNT] = {"off", "open", "read", "write", "fsync", "rename", "socket",
                                           "connect", "accept", "pthread_create", "fork", "malloc"};

static volatile int g_target;       /* F_*, set by the signal handler */
static volatile long g_nth;
static volatile int g_errno;
static long g_count;                /* calls of the target since arming (atomic) */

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
    if (!getenv("FAULT_CONTROL"))
        return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_arm;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, NULL);
}

/* 1 when this call of f is the one to fail (errno is then set). */
static int fire(int f)
{
    if (__atomic_load_n(&g_target, __ATOMIC_ACQUIRE) != f)
        return 0;
    long n = __atomic_add_fetch(&g_count, 1, __ATOMIC_SEQ_CST);
    if (n != g_nth)
        return 0;
    char line[128] = "fault: ";
    strcat(line, NAMES[f]);
    strcat(line, " #");
    num(line + strlen(line), n);
    strcat(line, " failed (");
    num(line + strlen(line), g_errno);
    strcat(line, ")\n");
    say(line);
    errno = g_errno;
    return 1;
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
    if (fire(F_OPEN))
        return -1;
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    static OpenFn real;
    MODE_ARG(flags);
    if (!real)
        real = (OpenFn)dlsym(RTLD_NEXT, "open64");
    if (fire(F_OPEN))
        return -1;
    return real(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    static OpenAtFn real;
    MODE_ARG(flags);
    if (!real)
        real = (OpenAtFn)dlsym(RTLD_NEXT, "openat");
    if (fire(F_OPEN))
        return -1;
    return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    static OpenAtFn real;
    MODE_ARG(flags);
    if (!real)
        real = (OpenAtFn)dlsym(RTLD_NEXT, "openat64");
    if (fire(F_OPEN))
        return -1;
    return real(dirfd, path, flags, mode);
}

ssize_t read(int fd, void *buf, size_t n)
{
    NEXT(ssize_t, "read", int, void *, size_t);
    if (fire(F_READ))
        return -1;
    return real(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    NEXT(ssize_t, "write", int, const void *, size_t);
    if (fire(F_WRITE))
        return -1;
    return real(fd, buf, n);
}

ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
    NEXT(ssize_t, "writev", int, const struct iovec *, int);
    if (fire(F_WRITE))
        return -1;
    return real(fd, iov, cnt);
}

int fsync(int fd)
{
    NEXT(int, "fsync", int);
    if (fire(F_FSYNC))
        return -1;
    return real(fd);
}

int rename(const char *from, const char *to)
{
    NEXT(int, "rename", const char *, const char *);
    if (fire(F_RENAME))
        return -1;
    return real(from, to);
}

int socket(int domain, int type, int proto)
{
    NEXT(int, "socket", int, int, int);
    if (fire(F_SOCKET))
        return -1;
    return real(domain, type, proto);
}

int connect(int fd, const struct sockaddr *a, socklen_t len)
{
    NEXT(int, "connect", int, const struct sockaddr *, socklen_t);
    if (fire(F_CONNECT))
        return -1;
    return real(fd, a, len);
}

int accept(int fd, struct sockaddr *a, socklen_t *len)
{
    NEXT(int, "accept", int, struct sockaddr *, socklen_t *);
    if (fire(F_ACCEPT))
        return -1;
    return real(fd, a, len);
}

int accept4(int fd, struct sockaddr *a, socklen_t *len, int flags)
{
    NEXT(int, "accept4", int, struct sockaddr *, socklen_t *, int);
    if (fire(F_ACCEPT))
        return -1;
    return real(fd, a, len, flags);
}

int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
    NEXT(int, "pthread_create", pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (fire(F_PTHREAD_CREATE))
        return g_errno;
    return real(t, attr, fn, arg);
}

pid_t fork(void)
{
    NEXT(pid_t, "fork", void);
    if (fire(F_FORK))
        return -1;
    return real();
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
    if (fire(F_MALLOC))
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
    if (fire(F_MALLOC))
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
