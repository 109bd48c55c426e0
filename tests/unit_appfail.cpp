// The table of application failures: a row for every cause, the pages and
// labels the relay and /metrics take from it, none for no failure.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "appfail.h"

TEST(AppFail, EveryCauseHasItsRow)
{
    std::set<std::string> labels, texts;
    for (int cause = APP_OK + 1; cause < APP_FAILURE_COUNT; cause++) {
        SCOPED_TRACE(cause);
        const AppFailureRow *row = appfail_row(cause);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->cause, cause);
        EXPECT_TRUE(row->status == 0 || row->status == 502 || row->status == 503 || row->status == 504);
        ASSERT_NE(row->log_text, nullptr);
        EXPECT_TRUE(texts.insert(row->log_text).second) << "one log text per cause";
        if (row->label) {
            EXPECT_TRUE(labels.insert(row->label).second) << "one label per cause";
        }
    }
    EXPECT_EQ(appfail_row(APP_OK), nullptr);
    EXPECT_EQ(appfail_row(-1), nullptr);
    EXPECT_EQ(appfail_row(APP_FAILURE_COUNT), nullptr);
}

// What a client and a scrape see of each: the page while nothing went
// out, and the cause label; a kept connection found not clean is counted
// in a family of its own and answers no client.
TEST(AppFail, PagesAndLabels)
{
    struct Row {
        int cause;
        int status;
        const char *label;
    } rows[] = {
        {APP_REFUSED, 503, "refused"},
        {APP_TIMED_OUT, 504, "timed_out"},
        {APP_CLOSED_EARLY, 502, "closed_early"},
        {APP_FAULTY, 502, "faulty_answer"},
        {APP_STRAY, 0, nullptr},
    };
    for (const Row &want : rows) {
        SCOPED_TRACE(want.cause);
        const AppFailureRow *row = appfail_row(want.cause);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->status, want.status);
        if (want.label) {
            EXPECT_STREQ(row->label, want.label);
        } else {
            EXPECT_EQ(row->label, nullptr);
        }
    }
}
