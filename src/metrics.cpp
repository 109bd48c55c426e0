// The monitoring metrics. Every counter is a relaxed atomic: the metrics
// are independent of each other and of the data they count, so no order
// between them is promised, only that none is lost or torn.
#include "metrics.h"

#include "appfail.h"
#include "util.h"

// Keeps process-wide counts and a few latest-value gauges that threads update without a lock, and
// copies them out on request. The counting functions check their index and add to a global;
// metrics_read loads each global into a snapshot, and the name functions turn the same indexes
// into text. The application's up state also carries a time, through which callers agree on who
// asks it again.
static const char *const ROUTE_NAMES[ROUTE_COUNT] = {"own", "settings", "proxy"};
// Looked up by reason number, so the order must follow the enum. A reason added without its name
// here would leave a null pointer in the table.
static const char *const REFUSAL_NAMES[REFUSED_COUNT] = {
    "connection_cap", "client_share", "app_share", "head_deadline",
    "body_pace",      "host",         "descriptors", "threads"};

static uint64_t g_requests[ROUTE_COUNT][METRICS_CLASSES];
static uint64_t g_refused[REFUSED_COUNT];
static uint64_t g_app_failures[APP_FAILURE_COUNT];
static uint64_t g_login_failures;
// -1 until the first answer is stored; afterwards 0 or 1.
static int g_app_up = -1;
static int64_t g_app_asked_ms;                     // mono_ms of the last answer or ask, 0 before any
static uint64_t g_dnsmasq_starts;
static uint64_t g_dnsmasq_exits;
static uint64_t g_unit_rounds;
static uint64_t g_unit_round_ms;
static int g_units_answering = -1;

static void bump(uint64_t *c, uint64_t by)
{
    __atomic_add_fetch(c, by, __ATOMIC_RELAXED);
}

static uint64_t get(const uint64_t *c)
{
    return __atomic_load_n(c, __ATOMIC_RELAXED);
}

void metrics_count_request(int route, int status)
{
    if (route < 0 || route >= ROUTE_COUNT || status < 100 || status > 599)
        return;
    // The hundreds digit picks the class: 404 / 100 - 1 is column 3. The check above keeps the
    // column within 0 to 4.
    bump(&g_requests[route][status / 100 - 1], 1);
}

void metrics_count_refused(int reason)
{
    if (reason >= 0 && reason < REFUSED_COUNT)
        bump(&g_refused[reason], 1);
}

void metrics_count_app_failure(int cause)
{
    // The row lookup is also the range check for the index, so it has to give null for a cause
    // outside the array.
    if (appfail_row(cause))
        bump(&g_app_failures[cause], 1);
}

void metrics_count_login_failure(void)
{
    bump(&g_login_failures, 1);
}

void metrics_app_answer(int up)
{
    __atomic_store_n(&g_app_up, up ? 1 : 0, __ATOMIC_RELAXED);
    // Storing an answer also restarts its age, which puts off the next probe.
    __atomic_store_n(&g_app_asked_ms, mono_ms(), __ATOMIC_RELAXED);
}

int metrics_app_probe_due(int64_t max_age_ms)
{
    // Whoever moves the time forward asks; scrapers arriving together
    // find it moved and take the answer that is there.
    int64_t now = mono_ms();
    int64_t last = __atomic_load_n(&g_app_asked_ms, __ATOMIC_RELAXED);
    if (last && now - last < max_age_ms)
        return 0;
    // Of several callers that read the same old time, one swap succeeds and returns 1; the others
    // find it changed and return 0. With a maximum age of 10000 and a last time of 50000, a call
    // at 55000 gets 0 and one at 61000 may win.
    return __atomic_compare_exchange_n(&g_app_asked_ms, &last, now, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

int metrics_app_up(void)
{
    return __atomic_load_n(&g_app_up, __ATOMIC_RELAXED);
}

void metrics_count_dnsmasq_start(void)
{
    bump(&g_dnsmasq_starts, 1);
}

void metrics_count_dnsmasq_exit(void)
{
    bump(&g_dnsmasq_exits, 1);
}

void metrics_count_unit_round(int64_t ms)
{
    // A negative duration counts as 0; cast to unsigned it would add a huge number.
    bump(&g_unit_round_ms, ms > 0 ? (uint64_t)ms : 0);
    bump(&g_unit_rounds, 1);
}

void metrics_units_answering(int n)
{
    __atomic_store_n(&g_units_answering, n, __ATOMIC_RELAXED);
}

// Loads one value at a time, so counts made meanwhile may show in one field and not yet in
// another.
void metrics_read(MetricsSnapshot *out)
{
    for (int r = 0; r < ROUTE_COUNT; r++)
        for (int c = 0; c < METRICS_CLASSES; c++)
            out->requests[r][c] = get(&g_requests[r][c]);
    for (int i = 0; i < REFUSED_COUNT; i++)
        out->refused[i] = get(&g_refused[i]);
    for (int i = 0; i < APP_FAILURE_COUNT; i++)
        out->app_failures[i] = get(&g_app_failures[i]);
    out->login_failures = get(&g_login_failures);
    out->app_up = __atomic_load_n(&g_app_up, __ATOMIC_RELAXED);
    out->dnsmasq_starts = get(&g_dnsmasq_starts);
    out->dnsmasq_exits = get(&g_dnsmasq_exits);
    out->unit_rounds = get(&g_unit_rounds);
    out->unit_round_ms = get(&g_unit_round_ms);
    out->units_answering = __atomic_load_n(&g_units_answering, __ATOMIC_RELAXED);
}

const char *metrics_route_name(int route)
{
    return route >= 0 && route < ROUTE_COUNT ? ROUTE_NAMES[route] : "";
}

const char *metrics_refusal_name(int reason)
{
    return reason >= 0 && reason < REFUSED_COUNT ? REFUSAL_NAMES[reason] : "";
}

const char *metrics_app_failure_name(int cause)
{
    const AppFailureRow *row = appfail_row(cause);
    // An unknown cause and a row without a label both give "", so the result is never null.
    return row && row->label ? row->label : "";
}
