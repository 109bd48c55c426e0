// The table of application failures, one row per cause in the order of
// AppFailure (the order /metrics lists them in).
#include "appfail.h"

static const AppFailureRow ROWS[] = {
    {APP_REFUSED, 503, "refused", "not reached"},
    {APP_TIMED_OUT, 504, "timed_out", "no answer in time"},
    {APP_CLOSED_EARLY, 502, "closed_early", "connection closed early"},
    {APP_FAULTY, 502, "faulty_answer", "faulty answer"},
    // Not a failed exchange: the client's request went on a fresh
    // connection, and brindletd_app_stray_total counts these.
    {APP_STRAY, 0, nullptr, "kept connection not clean"},
};

static_assert(sizeof ROWS / sizeof ROWS[0] == APP_FAILURE_COUNT - 1, "one row per cause");

const AppFailureRow *appfail_row(int cause)
{
    for (const AppFailureRow &row : ROWS)
        if (row.cause == cause)
            return &row;
    return nullptr;
}
