// Schedules: many threads drive the connection table's moves and the
// brake's tries in random orders, thousands of rounds, while a checker
// watches the rules: no client waits while a slot could be closed for it
// (beyond a tick), no exchange is ever closed for room, every count goes
// back to zero, and no more guesses are judged than the brake allows.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <poll.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "brake.h"
#include "conns.h"
#include "testutil.h"
#include "util.h"

// The checker's tick: a closable slot may stand beside a waiting client
// this long (the table's lock and a thread's wake-up), never longer.
static const int TICK_MS = 50;

// A connection's thread, in miniature: a head arrives, one to three
// exchanges with idle spells between them, then the end. A slot closed
// for room is noticed at the next move, as a shut-down socket would be.
static void serve_slot(int i, std::mt19937 &rng, std::atomic<int> *cut_exchanges)
{
    std::uniform_int_distribution<int> us(0, 200);
    int state = CONN_HEAD;
    int rounds = 1 + (int)(rng() % 3);
    for (int k = 0; k < rounds; k++) {
        usleep((useconds_t)us(rng));
        if (!conns_move(i, state, CONN_BUSY))
            break;
        state = CONN_BUSY;
        usleep((useconds_t)us(rng));
        // Only the thread moves its slot out of an exchange.
        if (!conns_move(i, CONN_BUSY, CONN_IDLE)) {
            (*cut_exchanges)++;
            break;
        }
        state = CONN_IDLE;
    }
    conns_release(i);
}

// 1 when the table's wake-up is readable. With no loop waiting it must
// not be: the accept loop watches it while it has room, and a stale one
// would wake it at once, again and again.
static int wake_left(void)
{
    struct pollfd p = {conns_wake_fd(), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

TEST(Schedule, ConnectionTableUnderRandomMoves)
{
    const int CAP = 4;
    const int WORKERS = 8;
    const int CONNECTIONS = 4000;
    ASSERT_EQ(conns_init(CAP), 0);
    std::mutex mx;
    std::condition_variable cv;
    std::deque<int> handed;
    int done = 0;
    std::atomic<int> cut_exchanges{0};
    std::atomic<int> refused{0};
    std::atomic<int> accept_waiting{0};
    std::atomic<int> stop_checker{0};
    std::atomic<long> longest_stand_ms{0};

    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; w++)
        workers.emplace_back([&, w] {
            std::mt19937 rng(1000 + w);
            for (;;) {
                int i;
                {
                    std::unique_lock<std::mutex> g(mx);
                    cv.wait(g, [&] { return !handed.empty() || done; });
                    if (handed.empty())
                        return;
                    i = handed.front();
                    handed.pop_front();
                }
                serve_slot(i, rng, &cut_exchanges);
            }
        });

    // The checker: a waiting accept loop beside a closable slot, with
    // nothing closing to make room, for longer than a tick, is a lost wake-up.
    std::thread checker([&] {
        long since = 0;
        while (!stop_checker) {
            ConnCounts c;
            conns_counts(&c);
            int stuck = accept_waiting && c.n[CONN_FREE] == 0 && c.n[CONN_CLOSING] == 0 &&
                        c.n[CONN_HEAD] + c.n[CONN_IDLE] > 0;
            long now = now_ms();
            if (!stuck)
                since = 0;
            else if (!since)
                since = now;
            else if (now - since > longest_stand_ms)
                longest_stand_ms = now - since;
            usleep(1000);
        }
    });

    // The accept loop: every newcomer gets a slot, at the cap by closing
    // the closable one that waited longest.
    for (int n = 0; n < CONNECTIONS; n++) {
        accept_waiting = 1;
        int i = conns_take(-1, (uint32_t)(n % 7), 0, 5000);
        accept_waiting = 0;
        if (i < 0) {
            refused++;
            continue;
        }
        std::lock_guard<std::mutex> g(mx);
        handed.push_back(i);
        cv.notify_one();
    }
    {
        std::lock_guard<std::mutex> g(mx);
        done = 1;
        cv.notify_all();
    }
    for (auto &t : workers)
        t.join();
    stop_checker = 1;
    checker.join();

    ConnCounts c;
    conns_counts(&c);
    printf("%d connections through %d slots: %d refused, %d exchanges cut, longest stand %ld ms\n", CONNECTIONS,
           CAP, refused.load(), cut_exchanges.load(), longest_stand_ms.load());
    EXPECT_EQ(c.cap, CAP);
    EXPECT_EQ(c.n[CONN_FREE], CAP) << "every count back to zero";
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(cut_exchanges, 0) << "no exchange is closed for room";
    EXPECT_LE(longest_stand_ms, TICK_MS);
    EXPECT_EQ(wake_left(), 0) << "a wake-up left behind keeps the accept loop from sleeping";
}

// The same table with every slot in an exchange: the accept loop sleeps,
// and the first exchange to end wakes it at once, not at its time limit.
TEST(Schedule, AnExchangeEndingWakesTheWaitingAcceptLoop)
{
    const int CAP = 2;
    for (int round = 0; round < 200; round++) {
        ASSERT_EQ(conns_init(CAP), 0);
        int a = conns_take(-1, 1, 0, 0);
        int b = conns_take(-1, 2, 0, 0);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        ASSERT_TRUE(conns_move(a, CONN_HEAD, CONN_BUSY));
        ASSERT_TRUE(conns_move(b, CONN_HEAD, CONN_BUSY));
        EXPECT_EQ(conns_room(), 0);
        std::thread ender([&] {
            usleep((useconds_t)(round % 5) * 200);
            conns_move(a, CONN_BUSY, CONN_IDLE);
            // Closed for room meanwhile, as a shut-down socket tells it.
            while (conns_move(a, CONN_IDLE, CONN_IDLE))
                usleep(100);
            conns_release(a);
        });
        long t0 = now_ms();
        int got = conns_take(-1, 3, 0, 5000);
        long took = now_ms() - t0;
        ender.join();
        EXPECT_GE(got, 0);
        EXPECT_LT(took, 1000) << "round " << round;
        // The idle one was closed for the newcomer; the busy one never.
        EXPECT_TRUE(conns_move(b, CONN_BUSY, CONN_IDLE));
        conns_release(b);
        if (got >= 0)
            conns_release(got);
        ConnCounts c;
        conns_counts(&c);
        EXPECT_EQ(c.n[CONN_FREE], CAP);
        EXPECT_EQ(wake_left(), 0) << "round " << round;
    }
}

// Many threads guess for a few addresses in random orders while the
// login clock stands still: each address has its wrong passwords judged
// five times at most, never two at once; addresses that also give right
// passwords are never judged two at once either, and every try settles.
TEST(Schedule, BrakeUnderRandomTries)
{
    clock_skew(50000000);
    const int THREADS = 12;
    const int ROUNDS = 3000;
    const int GUESSERS = 6;                        // wrong passwords only
    const int USERS = 4;                           // right and wrong
    std::vector<std::string> addrs;
    for (int k = 0; k < GUESSERS + USERS; k++)
        addrs.push_back("10.77.0." + std::to_string(k + 1));
    std::vector<std::atomic<int>> judging(addrs.size());
    std::vector<std::atomic<int>> judged_wrong(addrs.size());
    std::atomic<int> overlaps{0};
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    std::vector<std::thread> ts;
    long t0 = now_ms();
    for (int t = 0; t < THREADS; t++)
        ts.emplace_back([&, t] {
            std::mt19937 rng(77 + t);
            for (int n = 0; n < ROUNDS; n++) {
                int k = (int)(rng() % addrs.size());
                int ticket;
                if (brake_try(addrs[k].c_str(), &ticket) != 0)
                    continue;
                if (++judging[k] > 1)
                    overlaps++;
                int now = ++in_flight;
                int seen = most_in_flight;
                while (now > seen && !most_in_flight.compare_exchange_weak(seen, now))
                    ;
                if (rng() % 4 == 0)
                    usleep(50);
                int right = k >= GUESSERS && rng() % 3 == 0;
                if (!right)
                    judged_wrong[k]++;
                judging[k]--;
                in_flight--;
                brake_settle(addrs[k].c_str(), ticket, right);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(overlaps, 0);
    // Two checks at once across every address, never more.
    EXPECT_LE(most_in_flight, 2);
    // The login clock runs on with the real one: what the waits let
    // through in the time the test took counts as allowed.
    long took_s = (now_ms() - t0) / 1000 + 1;
    int allowed = 5;
    for (long t = 0, w = 1; t + w <= took_s; t += w, w *= 2)
        allowed++;
    for (int k = 0; k < GUESSERS; k++) {
        SCOPED_TRACE(addrs[k]);
        EXPECT_GE(judged_wrong[k], 5);
        EXPECT_LE(judged_wrong[k], allowed);
        EXPECT_GT(brake_wait(addrs[k].c_str()), 0);
    }
    for (size_t k = 0; k < addrs.size(); k++)
        EXPECT_EQ(judging[k], 0);
    clock_skew(0);
}
