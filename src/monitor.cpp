// The metrics a monitoring system scrapes, in the Prometheus text format
// (version 0.0.4). Rendering reads atomics, the connection table without
// its lock, and a few small files of /proc: it holds no lock over I/O,
// writes into one fixed buffer, and every label value is one of a fixed
// set, so the text has a known bound whatever the load. No client
// address, token or secret is among the metrics.
#include "monitor.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "appfail.h"
#include "brake.h"
#include "config.h"
#include "conns.h"
#include "dhcp.h"
#include "exchange.h"
#include "guard.h"
#include "metrics.h"
#include "relay.h"
#include "response.h"
#include "routerstate.h"
#include "status.h"
#include "tables.h"
#include "text.h"
#include "unitask.h"
#include "util.h"

static const char METRICS_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";
static const char TARGETS_TYPE[] = "application/json";
static const char TOO_LONG_BODY[] = "metrics unavailable\n";
static const int TARGET_PORT = 80;
// dnsmasq writes this for a client that sent no host name.
static const char NO_HOSTNAME[] = "*";

enum { STAT_CAP = 1024, STATM_CAP = 128, LEASES_MAX = 128, NUM_CAP = 64 };

static const char *const CLASS_NAMES[METRICS_CLASSES] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

/* ---- writing the text ---- */

static void out_fmt(FixedBuf *o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

static void out_fmt(FixedBuf *o, const char *fmt, ...)
{
    char num[NUM_CAP];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(num, sizeof num, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= sizeof num)
        o->cut = 1;
    else
        out_catn(o, num, (size_t)n);
}

static void family(FixedBuf *o, const char *name, const char *type, const char *help)
{
    out_cat(o, "# HELP ");
    out_cat(o, name);
    out_cat(o, " ");
    out_cat(o, help);
    out_cat(o, "\n# TYPE ");
    out_cat(o, name);
    out_cat(o, " ");
    out_cat(o, type);
    out_cat(o, "\n");
}

// One sample with up to two labels (a null key: none). Label values here
// are fixed texts of this program, never outside input, so need no escaping.
static void sample2(FixedBuf *o, const char *name, const char *k1, const char *v1, const char *k2, const char *v2,
                    uint64_t v)
{
    out_cat(o, name);
    const char *keys[2] = {k1, k2};
    const char *values[2] = {v1, v2};
    for (int i = 0; i < 2 && keys[i]; i++) {
        out_cat(o, i ? "," : "{");
        out_cat(o, keys[i]);
        out_cat(o, "=\"");
        out_cat(o, values[i]);
        out_cat(o, "\"");
    }
    out_cat(o, k1 ? "} " : " ");
    out_uint(o, v, 10);
    out_cat(o, "\n");
}

static void sample(FixedBuf *o, const char *name, uint64_t v)
{
    sample2(o, name, nullptr, nullptr, nullptr, nullptr, v);
}

static void labelled(FixedBuf *o, const char *name, const char *key, const char *value, uint64_t v)
{
    sample2(o, name, key, value, nullptr, nullptr, v);
}

static void gauge(FixedBuf *o, const char *name, const char *help, uint64_t v)
{
    family(o, name, "gauge", help);
    sample(o, name, v);
}

static void counter(FixedBuf *o, const char *name, const char *help, uint64_t v)
{
    family(o, name, "counter", help);
    sample(o, name, v);
}

/* ---- the process ---- */

// Open descriptors: recent kernels give the count as the folder's size;
// older ones give 0 there, and the folder is counted.
static long open_fds(void)
{
    struct stat st;
    if (stat("/proc/self/fd", &st) == 0 && st.st_size > 0)
        return (long)st.st_size;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    long n = 0;
    for (struct dirent *e; (e = readdir(d));)
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;                                  // the folder's own descriptor
}

// Wall-clock start of the process, in hundredths of a second: its start
// in clock ticks since boot, placed against the boot clock. Worked out
// once; two scrapes racing to it store the same figure.
static int64_t g_start_cs;

static int64_t start_time_cs(void)
{
    int64_t known = __atomic_load_n(&g_start_cs, __ATOMIC_RELAXED);
    if (known > 0)
        return known;
    char text[STAT_CAP];
    if (read_text_file("/proc/self/stat", text, sizeof text) <= 0)
        return 0;
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    const char *p = strrchr(text, ')');
    unsigned long long ticks = 0;
    for (int field = 3; p && field <= 22; field++) {
        p = strchr(p + 1, ' ');
        if (p && field == 22)
            ticks = strtoull(p + 1, nullptr, 10);
    }
    long hz = sysconf(_SC_CLK_TCK);
    struct timespec real, boot;
    if (!ticks || hz <= 0 || clock_gettime(CLOCK_REALTIME, &real) != 0 ||
        clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return 0;
    int64_t real_cs = (int64_t)real.tv_sec * 100 + real.tv_nsec / 10000000;
    int64_t boot_cs = (int64_t)boot.tv_sec * 100 + boot.tv_nsec / 10000000;
    known = real_cs - boot_cs + (int64_t)(ticks * 100 / (unsigned long long)hz);
    __atomic_store_n(&g_start_cs, known, __ATOMIC_RELAXED);
    return known;
}

static void process_figures(FixedBuf *o)
{
    struct rusage ru;
    double cpu = 0;
    if (getrusage(RUSAGE_SELF, &ru) == 0)
        cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_stime.tv_sec +
              (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    family(o, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    out_fmt(o, "process_cpu_seconds_total %.6f\n", cpu);

    char statm[STATM_CAP];
    unsigned long pages = 0, resident = 0;
    if (read_text_file("/proc/self/statm", statm, sizeof statm) > 0 &&
        sscanf(statm, "%lu %lu", &pages, &resident) == 2)
        gauge(o, "process_resident_memory_bytes", "Resident memory size in bytes.",
              (uint64_t)resident * (uint64_t)sysconf(_SC_PAGESIZE));

    int64_t start = start_time_cs();
    if (start > 0) {
        family(o, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
        out_fmt(o, "process_start_time_seconds %lld.%02lld\n", (long long)(start / 100), (long long)(start % 100));
    }
    long fds = open_fds();
    if (fds >= 0)
        gauge(o, "process_open_fds", "Number of open file descriptors.", (uint64_t)fds);
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        gauge(o, "process_max_fds", "Maximum number of open file descriptors.", (uint64_t)rl.rlim_cur);
}

/* ---- both roles ---- */

// The server's connections by state and its cap. Slots shut down to
// make room are ending and counted in no state.
struct ConnFigures {
    int head;
    int busy;
    int idle;
    int cap;
};

static void conn_figures(ConnFigures *c)
{
    ConnCounts n;
    conns_counts(&n);
    c->head = n.n[CONN_HEAD];
    c->busy = n.n[CONN_BUSY];
    c->idle = n.n[CONN_IDLE];
    c->cap = n.cap;
}

static void common_figures(FixedBuf *o, const char *role, const MetricsSnapshot *m)
{
    family(o, "brindletd_build_info", "gauge", "The daemon's version and role; always 1.");
    sample2(o, "brindletd_build_info", "version", SERVER_VERSION, "role", role, 1);
    process_figures(o);

    ConnFigures c;
    conn_figures(&c);
    family(o, "brindletd_connections", "gauge",
           "Client connections by state: waiting for a request head, in an exchange, idle between requests.");
    labelled(o, "brindletd_connections", "state", "head", (uint64_t)c.head);
    labelled(o, "brindletd_connections", "state", "exchange", (uint64_t)c.busy);
    labelled(o, "brindletd_connections", "state", "idle", (uint64_t)c.idle);
    gauge(o, "brindletd_connections_max", "Client connections served at once at most.", (uint64_t)c.cap);

    family(o, "brindletd_refused_total", "counter", "Connections and requests turned away, by reason.");
    for (int i = 0; i < REFUSED_COUNT; i++)
        labelled(o, "brindletd_refused_total", "reason", metrics_refusal_name(i), m->refused[i]);
}

static int finish(FixedBuf *o, char *buf)
{
    return out_ok(o) ? (int)(o->p - buf) : -1;
}

/* ---- the front door ---- */

int monitor_front_text(char *buf, size_t cap)
{
    MetricsSnapshot m;
    metrics_read(&m);
    FixedBuf o = {buf, buf + cap, 0};
    common_figures(&o, "frontdoor", &m);

    family(&o, "brindletd_requests_total", "counter", "Requests answered, by route and status class.");
    for (int r = 0; r < ROUTE_COUNT; r++)
        for (int k = 0; k < METRICS_CLASSES; k++)
            sample2(&o, "brindletd_requests_total", "route", metrics_route_name(r), "code", CLASS_NAMES[k],
                    m.requests[r][k]);
    if (m.app_up >= 0)
        gauge(&o, "brindletd_app_up", "1 when the application answered its last health probe with 200.",
              (uint64_t)m.app_up);
    family(&o, "brindletd_app_failures_total", "counter", "Application exchanges that failed, by cause.");
    for (int i = 0; i < APP_FAILURE_COUNT; i++)
        if (*metrics_app_failure_name(i))
            labelled(&o, "brindletd_app_failures_total", "cause", metrics_app_failure_name(i), m.app_failures[i]);
    counter(&o, "brindletd_app_stray_total",
            "Kept application connections found holding stray bytes or closed when next wanted; each was closed.",
            m.app_failures[APP_STRAY]);
    counter(&o, "brindletd_login_failures_total", "Wrong passwords given to the settings pages.",
            m.login_failures);
    gauge(&o, "brindletd_braked_addresses", "Client addresses that must wait before their next password try.",
          (uint64_t)brake_waiting());
    gauge(&o, "brindletd_factory_password",
          "1 while the factory password, which every unit shares, guards the settings: none chosen yet.",
          (uint64_t)guard_factory_password());
    family(&o, "brindletd_dhcp_router", "gauge",
           "The DHCP router: 1 when the saved setting enables it, 1 while it runs.");
    labelled(&o, "brindletd_dhcp_router", "state", "saved", (uint64_t)(config_dhcp_enabled() ? 1 : 0));
    labelled(&o, "brindletd_dhcp_router", "state", "running", (uint64_t)(routerstate_running() ? 1 : 0));
    return finish(&o, buf);
}

static void send_text(Exchange *x, const char *buf, int len)
{
    if (len < 0)
        resp_send(x, 500, TEXT_PLAIN, TOO_LONG_BODY, sizeof TOO_LONG_BODY - 1, nullptr, nullptr);
    else
        resp_send(x, 200, METRICS_TYPE, buf, (size_t)len, nullptr, nullptr);
}

int monitor_front(Exchange *x)
{
    // The probe is the one slow step, and it runs before the metrics are
    // read, outside any lock: a hung application costs this scrape its
    // probe's time-out, never another request.
    status_app_health();
    char buf[MONITOR_TEXT_CAP];
    send_text(x, buf, monitor_front_text(buf, sizeof buf));
    return EX_KEEP;
}

/* ---- the router ---- */

int monitor_router_text(char *buf, size_t cap)
{
    MetricsSnapshot m;
    metrics_read(&m);
    FixedBuf o = {buf, buf + cap, 0};
    common_figures(&o, "router", &m);
    Lease ls[LEASES_MAX];
    int n = read_leases(LEASE_PATH, ls, LEASES_MAX);
    gauge(&o, "brindletd_leases", "Addresses leased by the DHCP server.", (uint64_t)n);
    gauge(&o, "brindletd_dhcp_serving", "1 while the DHCP server process is alive.", (uint64_t)dhcp_serving());
    counter(&o, "brindletd_dnsmasq_starts_total", "Times the DHCP server was started.", m.dnsmasq_starts);
    counter(&o, "brindletd_dnsmasq_exits_total", "Times the DHCP server ended.", m.dnsmasq_exits);
    if (m.units_answering >= 0)
        gauge(&o, "brindletd_units_answering", "Leased units whose front door answered when last asked.",
              (uint64_t)m.units_answering);
    family(&o, "brindletd_unit_round_seconds", "summary", "Rounds of status asks to the units and their time.");
    out_fmt(&o, "brindletd_unit_round_seconds_sum %.3f\n", (double)m.unit_round_ms / 1000.0);
    sample(&o, "brindletd_unit_round_seconds_count", m.unit_rounds);
    counter(&o, "brindletd_unit_asks_total", "Status asks sent to units.", unitask_sent());
    return finish(&o, buf);
}

int monitor_router(Exchange *x)
{
    char buf[MONITOR_TEXT_CAP];
    send_text(x, buf, monitor_router_text(buf, sizeof buf));
    return EX_KEEP;
}

int monitor_targets(Exchange *x)
{
    Lease ls[LEASES_MAX];
    int n = read_leases(LEASE_PATH, ls, LEASES_MAX);
    StrBuf b;
    sb_init(&b);
    sb_cat(&b, "[");
    for (int i = 0; i < n; i++) {
        char target[NUM_CAP + 8];
        snprintf(target, sizeof target, "%s:%d", ls[i].ip, TARGET_PORT);
        sb_cat(&b, i ? ",\n{\"targets\":[" : "\n{\"targets\":[");
        sb_cat_json(&b, target);
        sb_cat(&b, "],\"labels\":{");
        // The name is the one the unit gave its DHCP client; none, no label.
        if (ls[i].hostname[0] && strcmp(ls[i].hostname, NO_HOSTNAME) != 0) {
            sb_cat(&b, "\"unit\":");
            sb_cat_json(&b, ls[i].hostname);
            sb_cat(&b, ",");
        }
        sb_cat(&b, "\"mac\":");
        sb_cat_json(&b, ls[i].mac);
        sb_cat(&b, "}}");
    }
    sb_cat(&b, "\n]\n");
    if (b.failed)
        resp_reject(x, 503);
    else
        resp_send(x, 200, TARGETS_TYPE, b.data, b.len, nullptr, nullptr);
    sb_free(&b);
    return EX_KEEP;
}
