// The monitoring counters: what counts and what does not, exact totals
// from many threads, one prober at a time, and a text with a known bound.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "metrics.h"
#include "monitor.h"

// Drives the metrics counters and reads them back through metrics_read, then checks the two
// monitor texts. The counters belong to the whole process and are not reset between tests, so the
// counting tests take a snapshot before and after and judge only the growth. The probe test
// depends on the age of the last metrics_app_answer, so it sets that answer itself and then waits.
TEST(Metrics, RequestsCountByStatusClassOnly)
{
    struct Row {
        int route;
        int status;
        // The class is status / 100 - 1, so 304 lands in index 2 and 599 in index 4. The rows with
        // 99, 600 and ROUTE_COUNT stand just past the valid ranges.
        int counted_class;                          // index 0-4, or -1
    } rows[] = {
        {ROUTE_OWN, 100, 0},      {ROUTE_OWN, 199, 0},  {ROUTE_SETTINGS, 200, 1}, {ROUTE_PROXY, 304, 2},
        {ROUTE_PROXY, 421, 3},    {ROUTE_PROXY, 599, 4}, {ROUTE_OWN, 99, -1},     {ROUTE_OWN, 600, -1},
        {ROUTE_OWN, 1, -1},       {ROUTE_OWN, 0, -1},   {-1, 200, -1},            {ROUTE_COUNT, 200, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.route) + " " + std::to_string(row.status));
        MetricsSnapshot a, b;
        metrics_read(&a);
        metrics_count_request(row.route, row.status);
        metrics_read(&b);
        // The growth is summed over the whole table, so a count that lands in a wrong cell, or in
        // two cells, is noticed as well.
        uint64_t grew = 0;
        for (int r = 0; r < ROUTE_COUNT; r++)
            for (int c = 0; c < METRICS_CLASSES; c++) {
                uint64_t d = b.requests[r][c] - a.requests[r][c];
                grew += d;
                if (d) {
                    EXPECT_TRUE(r == row.route && c == row.counted_class);
                }
            }
        EXPECT_EQ(grew, row.counted_class < 0 ? 0u : 1u);
    }
}

TEST(Metrics, ReasonsAndCausesOutsideTheirSetAreIgnored)
{
    MetricsSnapshot a, b;
    metrics_read(&a);
    // -1 and the COUNT value are the nearest values outside each set, one on either side.
    metrics_count_refused(-1);
    metrics_count_refused(REFUSED_COUNT);
    metrics_count_app_failure(-1);
    metrics_count_app_failure(APP_FAILURE_COUNT);
    metrics_read(&b);
    // Whole arrays are compared, so a change to any reason or cause would fail, not just one next
    // to the edge.
    EXPECT_EQ(memcmp(a.refused, b.refused, sizeof a.refused), 0);
    EXPECT_EQ(memcmp(a.app_failures, b.app_failures, sizeof a.app_failures), 0);
    EXPECT_STREQ(metrics_refusal_name(REFUSED_COUNT), "");
    EXPECT_STREQ(metrics_refusal_name(REFUSED_BODY_PACE), "body_pace");
    EXPECT_STREQ(metrics_app_failure_name(APP_CLOSED_EARLY), "closed_early");
    EXPECT_STREQ(metrics_route_name(ROUTE_SETTINGS), "settings");
}

TEST(Metrics, ParallelCountsAddUpExactly)
{
    MetricsSnapshot a, b;
    metrics_read(&a);
    // Each counter should grow by 8 * 20000 = 160000; a single lost update breaks the equality
    // below.
    const int threads = 8, each = 20000;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < each; i++) {
                metrics_count_request(ROUTE_PROXY, 200);
                metrics_count_refused(REFUSED_HOST);
                metrics_count_login_failure();
            }
        });
    for (std::thread &t : ts)
        t.join();
    metrics_read(&b);
    uint64_t n = (uint64_t)threads * each;
    EXPECT_EQ(b.requests[ROUTE_PROXY][1] - a.requests[ROUTE_PROXY][1], n);
    EXPECT_EQ(b.refused[REFUSED_HOST] - a.refused[REFUSED_HOST], n);
    EXPECT_EQ(b.login_failures - a.login_failures, n);
}

// However many scrapes arrive together, one of them asks the application.
TEST(Metrics, OneProbeAtATimeWhenTheAnswerIsStale)
{
    // An answer recorded just now is far younger than the 60000 ms limit, so no probe is due.
    metrics_app_answer(1);
    EXPECT_EQ(metrics_app_probe_due(60000), 0);
    // The answer grows older than the limit; then sixteen callers start
    // at one signal.
    usleep(1100000);
    // The threads spin on go so that their calls overlap as closely as possible; started one by
    // one, they might never compete.
    std::atomic<int> go(0), winners(0);
    std::vector<std::thread> ts;
    for (int t = 0; t < 16; t++)
        ts.emplace_back([&] {
            while (!go.load())
                ;
            // The call returns 1 to the caller that is to probe and 0 to the others, so the sum is
            // the number of winners.
            winners += metrics_app_probe_due(1000);
        });
    go = 1;
    for (std::thread &t : ts)
        t.join();
    EXPECT_EQ(winners.load(), 1);
    MetricsSnapshot m;
    metrics_app_answer(0);
    metrics_read(&m);
    EXPECT_EQ(m.app_up, 0);
}

// The text fits its buffer with room for every counter at its widest
// (20 digits); a buffer too small gives nothing rather than a cut text.
TEST(Metrics, TextHasAKnownBound)
{
    char buf[MONITOR_TEXT_CAP];
    int n = monitor_front_text(buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::string text(buf, (size_t)n);
    int samples = 0;
    // Counts each line start that follows a newline and is not a '#' comment: "# a\nx 1\ny 2\n"
    // gives 2. The final newline has nothing after it and adds none.
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at++)
        samples += at + 1 < text.size() && text[at + 1] != '#';
    // The widest 64-bit counter, 18446744073709551615, has 20 digits. The digits already printed
    // are counted in n as well, so the estimate errs on the large side.
    EXPECT_LT((size_t)n + (size_t)samples * 20, sizeof buf) << text;
    EXPECT_EQ(monitor_front_text(buf, (size_t)n - 1), -1);
    int rn = monitor_router_text(buf, sizeof buf);
    ASSERT_GT(rn, 0);
    EXPECT_EQ(monitor_router_text(buf, 100), -1);
}
