// The pace of the application's failure lines: one per kind per minute,
// counting what was left out.
#include <gtest/gtest.h>

#include "uplog.h"

TEST(UpLog, OneLinePerKindPerMinute)
{
    struct Row {
        const char *name;
        int kind;
        int64_t at_ms;
        int due;
        unsigned skipped;               // reported with a due line
    } rows[] = {
        {"the first failure", APP_TIMED_OUT, 1000, 1, 0},
        {"again at once", APP_TIMED_OUT, 1001, 0, 0},
        {"just under a minute", APP_TIMED_OUT, 1000 + UP_LOG_EVERY_MS - 1, 0, 0},
        {"another kind meanwhile", APP_FAULTY, 2000, 1, 0},
        {"a minute after the line", APP_TIMED_OUT, 1000 + UP_LOG_EVERY_MS, 1, 2},
        {"then quiet again", APP_TIMED_OUT, 1000 + UP_LOG_EVERY_MS + 5, 0, 0},
        {"a kind not seen yet, at a clock still near zero", APP_CLOSED_EARLY, 0, 1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        unsigned skipped = 99;
        EXPECT_EQ(uplog_due(row.kind, row.at_ms, &skipped), row.due);
        if (row.due) {
            EXPECT_EQ(skipped, row.skipped);
        }
    }
}
