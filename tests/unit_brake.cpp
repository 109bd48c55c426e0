// The brake on guessing the settings password: its waits, their reset,
// its bounded table and tries made in parallel.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "brake.h"
#include "testutil.h"

// A wrong password as the pages give one: a try reserved, then settled
// as wrong. The wait it starts, or -1 when the brake refused the try.
static int wrong_try(const char *a)
{
    int ticket;
    if (brake_try(a, &ticket) != 0)
        return -1;
    brake_settle(a, ticket, 0);
    return brake_wait(a);
}

// A right password, when the brake lets it be looked at.
static void right_try(const char *a)
{
    int ticket;
    if (brake_try(a, &ticket) == 0)
        brake_settle(a, ticket, 1);
}

TEST(GuardBrake, WaitsDoubleToFiveMinutesAndASuccessClears)
{
    clock_skew(0);
    const char *a = "10.1.0.1";
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(wrong_try(a), 0) << i;
    EXPECT_EQ(brake_wait(a), 0);
    // The fifth wrong password in a row starts the waits.
    int expect[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
    long t = 0;
    for (int w : expect) {
        SCOPED_TRACE(w);
        EXPECT_EQ(wrong_try(a), w);
        EXPECT_EQ(brake_wait(a), w);
        EXPECT_EQ(brake_wait("10.1.0.2"), 0);
        t += w;
        clock_skew(t - 1);
        EXPECT_EQ(brake_wait(a), 1);
        clock_skew(t);
        EXPECT_EQ(brake_wait(a), 0);
    }
    right_try(a);
    EXPECT_EQ(brake_wait(a), 0);
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(wrong_try(a), 0) << i;
    EXPECT_EQ(wrong_try(a), 1);
    // An hour without a wrong password and the address starts afresh.
    clock_skew(t + 3600);
    EXPECT_EQ(brake_wait(a), 0);
    EXPECT_EQ(wrong_try(a), 0);
    right_try(a);
    clock_skew(0);
}

// Each test of the table starts from a clock far past the others, where
// every earlier entry is long forgotten.
static long g_table_epoch = 1000000;

static std::string nth_addr(const char *prefix, int i)
{
    return prefix + std::to_string(i / 200) + "." + std::to_string(i % 200);
}

// The table holds 1,024 addresses. An address keeps its slot while it
// has a wait to serve; beyond the table a newcomer takes the slot of the
// one quiet longest, and only while every slot waits do newcomers share
// one slot, braked as one address.
TEST(GuardBrake, WaitingAddressesKeepTheirSlotsTheQuietGiveWay)
{
    const int SLOTS = 1024;
    long t0 = g_table_epoch += 100000;
    clock_skew(t0);
    for (int i = 0; i < SLOTS; i++) {
        std::string a = nth_addr("10.2.", i);
        for (int k = 0; k < 5; k++)
            wrong_try(a.c_str());
    }
    // A sixth each a second later: every slot waits two seconds more.
    clock_skew(t0 + 1);
    for (int i = 0; i < SLOTS; i++)
        EXPECT_EQ(wrong_try(nth_addr("10.2.", i).c_str()), 2) << i;
    // Newcomers take no one's slot while all wait: they share one.
    EXPECT_EQ(brake_wait("10.3.0.1"), 0);
    for (int k = 1; k <= 4; k++)
        EXPECT_EQ(wrong_try(nth_addr("10.3.", k).c_str()), 0) << k;
    EXPECT_EQ(wrong_try("10.3.0.5"), 1);
    EXPECT_EQ(brake_wait("10.3.0.1"), 1);
    EXPECT_EQ(brake_wait("10.4.0.9"), 1);
    EXPECT_EQ(brake_wait("10.2.0.0"), 2);
    // A right password through the shared slot gives back its own charge
    // and nothing more: the others' wait is what it was, and their count
    // goes on from where it stood.
    clock_skew(t0 + 2);
    right_try("10.4.0.9");
    EXPECT_EQ(brake_wait("10.3.0.1"), 0);
    EXPECT_EQ(wrong_try("10.3.0.1"), 2);
    // Once the table's waits are over, a newcomer takes the slot quiet
    // longest and starts afresh; the address pushed out does too, and one
    // that kept its slot goes on with its count.
    clock_skew(t0 + 3);
    EXPECT_EQ(brake_wait("10.5.0.1"), 0);
    for (int k = 1; k <= 4; k++)
        EXPECT_EQ(wrong_try("10.5.0.1"), 0) << k;
    EXPECT_EQ(wrong_try("10.5.0.1"), 1);
    EXPECT_EQ(wrong_try("10.2.0.0"), 0);
    EXPECT_EQ(wrong_try("10.2.0.50"), 4);
    // An hour after its latest try an address is forgotten.
    clock_skew(t0 + 3 + 3600);
    EXPECT_EQ(wrong_try("10.2.0.50"), 0);
    EXPECT_EQ(brake_wait("10.5.0.1"), 0);
    clock_skew(0);
}

// 1,024 addresses guess as fast as the brake lets each of them, through
// an hour of simulated time: each gets its own brake, five free tries,
// nine short waits doubling to 256 s, then one each five minutes, so at
// most 24 guesses an hour from any of them (the bound the operating
// guide gives) and 24 x 1,024 from all together.
TEST(GuardBrake, GuessesPerHourStayWithinTheBound)
{
    const int ADDRS = 1024;
    const long HOUR_S = 3600;
    const int PER_HOUR = 24;
    long t0 = g_table_epoch += 300000;
    std::vector<std::string> addrs;
    for (int i = 0; i < ADDRS; i++)
        addrs.push_back(nth_addr("10.9.", i));
    std::vector<long> next(ADDRS, 0);
    std::vector<int> made(ADDRS, 0);
    long t = 0;
    while (t < HOUR_S) {
        clock_skew(t0 + t);
        for (int i = 0; i < ADDRS; i++) {
            while (next[i] <= t) {
                int w = brake_wait(addrs[i].c_str());
                if (w > 0) {
                    next[i] = t + w;
                    break;
                }
                made[i]++;
                next[i] = t + wrong_try(addrs[i].c_str());
            }
        }
        t = *std::min_element(next.begin(), next.end());
    }
    long total = 0;
    for (int m : made)
        total += m;
    printf("1,024 addresses: %ld guesses in the first hour, at most %d from one\n", total,
           *std::max_element(made.begin(), made.end()));
    EXPECT_EQ(*std::max_element(made.begin(), made.end()), PER_HOUR);
    EXPECT_LE(total, (long)PER_HOUR * ADDRS);
    clock_skew(0);
}

// Forty tries from one address at the same moment, each check slow: the
// brake lets through exactly the five a serial guesser gets, and never
// two checks of one address at once.
TEST(GuardBrake, ParallelTriesCostWhatSerialOnesDo)
{
    long t0 = g_table_epoch += 100000;
    clock_skew(t0);
    const char *a = "10.7.0.1";
    std::atomic<int> checked{0};
    std::atomic<int> at_once{0};
    std::atomic<int> most_at_once{0};
    std::atomic<int> go{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 40; i++)
        ts.emplace_back([&] {
            while (!go)
                ;
            for (int k = 0; k < 20; k++) {
                int ticket;
                if (brake_try(a, &ticket) != 0) {
                    usleep(200);
                    continue;
                }
                int now = ++at_once;
                int seen = most_at_once;
                while (now > seen && !most_at_once.compare_exchange_weak(seen, now))
                    ;
                usleep(2000);
                checked++;
                at_once--;
                brake_settle(a, ticket, 0);
            }
        });
    go = 1;
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(checked, 5);
    EXPECT_EQ(most_at_once, 1);
    EXPECT_EQ(brake_wait(a), 1);
    // A right password gives its own charge back and clears the address.
    clock_skew(t0 + 1);
    right_try(a);
    EXPECT_EQ(brake_wait(a), 0);
    clock_skew(0);
}
