// The tunnel over socket pairs: bytes both ways, and a stalled side that
// neither spins nor outlives the idle limit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "reader.h"
#include "testutil.h"
#include "tunnel.h"
#include "util.h"

namespace {

// One side of the tunnel: the daemon's end of a socket pair and the peer's.
struct End {
    int mine;
    int peer;
    BufReader *r;
};

End end_new(void)
{
    int sv[2];
    End e = {-1, -1, nullptr};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return e;
    e.mine = sv[0];
    e.peer = sv[1];
    e.r = (BufReader *)calloc(1, sizeof *e.r);
    e.r->fd = e.mine;
    return e;
}

void end_free(End *e)
{
    close(e->mine);
    close(e->peer);
    free(e->r);
}

int64_t thread_cpu_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// How long a tunnel ran (-1 when it had not ended within its limit and
// was made to end) and the CPU its thread used.
struct TunnelRun {
    int64_t elapsed;
    int64_t cpu;
};

TunnelRun run_tunnel(End *a, End *b, int idle_ms, int limit_ms)
{
    std::atomic<int> done{0};
    std::atomic<int64_t> cpu{0};
    int64_t t0 = mono_ms();
    std::thread t([&] {
        int64_t c0 = thread_cpu_ms();
        tunnel_run(a->r, b->r, idle_ms);
        cpu = thread_cpu_ms() - c0;
        done = 1;
    });
    while (!done && mono_ms() - t0 < limit_ms)
        usleep(10000);
    int ended = done.load();
    int64_t took = mono_ms() - t0;
    if (!ended) {
        shutdown(a->mine, SHUT_RDWR);
        shutdown(b->mine, SHUT_RDWR);
    }
    t.join();
    TunnelRun run = {ended ? took : -1, cpu.load()};
    return run;
}

} // namespace

TEST(Tunnel, CarriesBothWaysAndPassesHalfCloses)
{
    End a = end_new();
    End b = end_new();
    ASSERT_EQ(write_all(a.peer, "ping", 4), 0);
    ASSERT_EQ(write_all(b.peer, "pong", 4), 0);
    shutdown(a.peer, SHUT_WR);
    shutdown(b.peer, SHUT_WR);
    TunnelRun run = run_tunnel(&a, &b, 5000, 5000);
    EXPECT_GE(run.elapsed, 0);
    char got[8] = {0};
    EXPECT_EQ(read(b.peer, got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    EXPECT_EQ(read(a.peer, got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "pong");
    end_free(&a);
    end_free(&b);
}

// The client half-closed and stopped reading; the application sent more
// than the client's side takes and ended its sending side. Nothing can
// move: the tunnel sleeps until the idle limit, which counts all along.
TEST(Tunnel, StalledSideNeitherSpinsNorOutlivesTheIdleLimit)
{
    End client = end_new();
    End app = end_new();
    int small = 4096;
    setsockopt(client.mine, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string lots(65536, 'x');
    ASSERT_EQ(write_all(app.peer, lots.data(), lots.size()), 0);
    shutdown(app.peer, SHUT_WR);
    shutdown(client.peer, SHUT_WR);
    TunnelRun run = run_tunnel(&client, &app, 1500, 6000);
    EXPECT_GE(run.elapsed, 1400);
    EXPECT_LT(run.elapsed, 4000);
    // Near zero: a spinning loop would burn the whole time.
    EXPECT_LT(run.cpu, 150);
    end_free(&client);
    end_free(&app);
}
