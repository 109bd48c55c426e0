#!/bin/bash
# Measures the shipped (Release) brindletd against nginx and against a
# minimal thread-per-connection responder of our own (bench/minimal.c),
# all run side by side in the same private network and mount namespace,
# and prints ratios:
#
#   1. static answer: GET / on port 80 ("Tarquell\n") against nginx
#      answering the same nine bytes with "return 200";
#   2. reverse proxy: GET /x/4k and GET /x/1m passed to an application on
#      127.0.0.1:8090 (a separate nginx serving files) against nginx as
#      a reverse proxy to the same application;
#   3. memory: VmRSS (highest sample while the proxy load runs) and VmHWM
#      of brindletd against the sum over the proxying nginx's workers;
#   4. root answer and 4 KiB proxy by number of clients: one client at a
#      time (wrk -t1 -c1, the load a unit really sees) and fifty (wrk -t2
#      -c50), with requests per second and p50/p99 latency, the root
#      answer also against the minimal responder; the 4 KiB proxy at
#      fifty clients also with ab (apache2-utils), GET and HEAD;
#   5. idle connections: VmRSS of brindletd, the minimal responder and
#      nginx with 1,000 idle keep-alive connections open, and again after
#      they have closed;
#   6. one 300 MiB download through the proxy: time to first byte, total
#      time and peak VmRSS, brindletd against nginx;
#   7. server-sent events through the proxy (an application in python3,
#      bench/events.py, sending 50 events 100 ms apart): latency from
#      send to arrival, brindletd against nginx with proxy buffering off;
#   8. password guesses judged in the first hour, from one address and
#      from 512, with the factory password and a stored record, through
#      the login clock's seam (scripts/bench-guess.sh; BENCH_PART=guess
#      runs only this row).
#
#   9. application connections reused: 1 KiB answers through the proxy at
#      one and fifty clients, brindletd against nginx as shipped (a fresh
#      upstream connection per request) and nginx with an upstream
#      keepalive pool (its best setting), with the CPU time each request
#      costs the proxy and the application; and ab -k (HTTP/1.0
#      keep-alive) against the root answer, brindletd against nginx.
#
#  10. isolation: 32 keep-alive clients, each from its own address and each
#      request with an id of its own, through the proxy to an application
#      that answers every request a second time 1, 5 or 20 ms late
#      (bench/isolation.py): answers carrying the request's own id, an
#      earlier id of the same client, another client's id, and failures,
#      brindletd against nginx as shipped and nginx with its keepalive
#      pool; and what one proxied request costs the proxy at one client:
#      system calls (strace -c -f, a run of its own) and context switches
#      (voluntary and not, from /proc), brindletd against both nginx
#      settings.
#
# With BENCH_PART=pool only measurement 9 is made: about two minutes.
# With BENCH_PART=isolation measurement 10 and then 9: about three minutes.
# With BENCH_PART=proxy only the 4 KiB proxy at fifty clients is measured
# against nginx proxy_pass: GET with wrk, then GET and HEAD with ab (wrk
# cannot send HEAD): about two minutes. With BENCH_PART=metrics only the
# monitoring rows: GET /metrics against GET / at one client, and the 4 KiB
# proxy at fifty clients with a scrape of /metrics every second beside it
# and without: about a minute.
#
# Loads 1 and 2 are wrk with keep-alive client connections: 2 threads, 32
# connections; every wrk load runs 4 s measured after 1 s of warm-up. A
# small machine's figures swing by a third from one run to the next, so
# each comparison is measured in three alternating rounds (brindletd,
# nginx, minimal, brindletd, ...) and the median round of each side is
# reported. The whole run takes about five minutes after the build and
# stops by itself. This is a report, not a test: nothing here passes or
# fails on a figure, and it exits 0 once every run has been made.
#
#   sudo scripts/bench.sh [build-dir]        # default build/bench
#   sudo BENCH_PART=proxy scripts/bench.sh   # the proxy rows at fifty clients only
#   sudo BENCH_PART=metrics scripts/bench.sh # the monitoring rows only
#
# Needs root (namespaces) and installs what is missing with apt-get:
# cmake, g++, gcc, make, iproute2, curl, procps, python3, wrk, nginx, apache2-utils, strace.
# Measurements 5 to 7 live in scripts/bench-stream.sh, the helpers shared with
# scripts/resources.sh in scripts/bench-common.sh.
#
# Fairness choices:
# - nginx runs its recommended "worker_processes auto" (one worker per
#   core, two here) for loads 1, 2 and the fifty-client rows of 4, 5 and
#   6; the one-client rows of 4 use a second nginx with a single worker,
#   as one process serving one client. brindletd runs its thread per
#   connection; everything shares the machine's cores with wrk and the
#   application, so absolute figures say little on a small machine and
#   the ratios are what to read.
# - Access logs are off on every nginx: brindletd writes nothing per
#   request either.
# - nginx proxies with its defaults: a fresh upstream connection per
#   request (HTTP/1.0, "Connection: close", no "keepalive" in the upstream)
#   and proxy buffering on. nginx is told to add the same X-Forwarded-For,
#   X-Forwarded-Host and X-Forwarded-Proto headers as brindletd does for
#   every forwarded request. brindletd keeps an application connection for
#   each client connection's next request (never another client's), so
#   measurements 9 and 10 set it beside both nginx settings: the pool is
#   nginx's best, and the nearest to brindletd. For
#   the event stream nginx has proxy buffering off, as a streaming proxy
#   must.
# - The minimal responder answers with a shorter head (no Server, Date or
#   Cache-Control) in one send per response: it is the floor of the
#   thread-per-connection model, not a like-for-like server.
set -euo pipefail

THREADS=2
CONNS=32
WARMUP_S=1
RUN_S=4
ROUNDS=3
SAMPLE_S=0.5
STATIC_PORT=8081
PROXY_PORT=8082
PROXY_KA_PORT=8083
MINIMAL_PORT=8084
STATIC1_PORT=8085
PROXY1_PORT=8086
PROXY1_KA_PORT=8080
EVENTS_PROXY_PORT=8087
IDLE_PORT=8088
DL_PROXY_PORT=8089
APP_PORT=8090
WORK=/run/bench
BENCH_NAME=bench
HARD_LIMIT_S=600

BENCH_ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$BENCH_ROOT/scripts/bench-common.sh"
. "$BENCH_ROOT/scripts/bench-stream.sh"

fail() {
    bench_fail "$@"
}

# ---------------------------------------------------------------- outside

outside() {
    cd "$BENCH_ROOT"
    local build=${1:-build/bench}
    [ "$(id -u)" = 0 ] || fail "needs root for the private namespace"
    need_packages cmake g++ gcc make iproute2 curl procps python3 wrk nginx apache2-utils strace
    build_release "$build"

    echo "bench: $(nginx -v 2>&1 | sed 's/^nginx version: //'), $(wrk -v 2>&1 | head -n1 | awk '{print $1, $2}'), $(nproc) cores"
    # The whole measurement has a hard bound of its own in case anything
    # inside hangs; the runs themselves take about five minutes.
    if [ "${BENCH_PART:-}" != guess ]; then
        timeout -k 10 $HARD_LIMIT_S unshare -n -m -- bash "$BENCH_ROOT/scripts/bench.sh" --in-namespace
        echo
    fi
    # Guesses per hour against the brake, through the login clock's seam.
    bash "$BENCH_ROOT/scripts/bench-guess.sh" "$build/brindletd"
}

# ------------------------------------------------------------- inside

# check_body URL FILE: URL must answer 200 with exactly the bytes of FILE.
check_body() {
    local url=$1 expect=$2 got=$WORK/got
    local code
    code=$(curl -s -o "$got" -w '%{http_code}' --max-time 5 "$url" || true)
    [ "$code" = 200 ] || fail "$url answered ${code:-nothing}"
    cmp -s "$got" "$expect" || fail "$url answered other bytes than $expect"
}

# The shape of the wrk loads that follow: threads and connections. With
# W_AB set to GET or HEAD, ab makes the load instead (see ab_run).
W_THREADS=$THREADS
W_CONNS=$CONNS
W_AB=

# ab_run METHOD URL OUT: W_CONNS clients for RUN_S seconds with ab, whose
# figures are written as wrk would print them. wrk cannot send HEAD (it
# waits for the body the head announces), so the HEAD row and the GET row
# beside it are both made with ab. ab's keep-alive is HTTP/1.0's, which
# needs a Connection: keep-alive answer that neither side sends here, so
# each of its requests comes on a connection of its own. KEEP is GET with
# ab -k: HTTP/1.0 keep-alive, which needs the answer to confirm it.
ab_run() {
    local flag=""
    [ "$1" = HEAD ] && flag=-i
    [ "$1" = KEEP ] && flag=-k
    ab -q $flag -c "$W_CONNS" -t "$RUN_S" -n 100000000 -s 5 "$2" 2>/dev/null | awk '
        /^Requests per second:/ { rps = $4 }
        /^ *50%/                { p50 = $2 }
        /^ *99%/                { p99 = $2 }
        /^Failed requests:/     { bad += $3 }
        /^Complete requests:/   { done = $3 }
        /^Non-2xx responses:/   { bad += $3 }
        END {
            printf "    50%%  %sms\n    99%%  %sms\nRequests/sec: %s\n", p50, p99, rps + 0
            printf "Complete requests: %d\n", done
            if (bad) printf "  Non-2xx or 3xx responses: %d\n", bad
        }' >"$3"
}

shape() {
    W_THREADS=$1
    W_CONNS=$2
}

# load LABEL ROUND URL PID...: one measured run (after a warm-up in the
# first round) while sampling the RSS of the PIDs. Leaves wrk's output in
# $WORK/LABEL.ROUND.wrk and the highest summed VmRSS over all rounds so far
# in $WORK/LABEL.rss.
load() {
    local label=$1 round=$2 url=$3
    shift 3
    [ "$round" = 1 ] && [ -z "$W_AB" ] && wrk -t$W_THREADS -c$W_CONNS -d${WARMUP_S}s "$url" >/dev/null
    local cpu0 app0
    cpu0=$(cpu_ticks "$@")
    app0=$(cpu_ticks $CPU_APP_PIDS)
    if [ -n "$W_AB" ]; then
        ab_run "$W_AB" "$url" "$WORK/$label.$round.wrk" &
    else
        wrk -t$W_THREADS -c$W_CONNS -d${RUN_S}s --timeout 5s --latency "$url" >"$WORK/$label.$round.wrk" &
    fi
    local w=$! peak now
    peak=$(cat "$WORK/$label.rss" 2>/dev/null || echo 0)
    while kill -0 $w 2>/dev/null; do
        now=$(mem_of VmRSS "$@")
        [ "$now" -gt "$peak" ] && peak=$now
        sleep $SAMPLE_S
    done
    wait $w || fail "wrk failed on $url"
    echo "$peak" >"$WORK/$label.rss"
    echo "$(($(cpu_ticks "$@") - cpu0)) $(($(cpu_ticks $CPU_APP_PIDS) - app0))" >"$WORK/$label.$round.cpu"
}

# cpu_ticks PID...: user and system time of the processes, all their
# threads, in clock ticks.
CPU_APP_PIDS=
cpu_ticks() {
    local total=0 p v
    for p in "$@"; do
        v=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)
        total=$((total + v))
    done
    echo $total
}

# cpu_per_request LABEL: microseconds of CPU per request over all rounds,
# "proxy application".
cpu_per_request() {
    local ticks app reqs hz
    hz=$(getconf CLK_TCK)
    ticks=$(cat "$WORK/$1".*.cpu | awk '{ s += $1 } END { print s + 0 }')
    app=$(cat "$WORK/$1".*.cpu | awk '{ s += $2 } END { print s + 0 }')
    reqs=$(for f in "$WORK/$1".*.wrk; do wrk_fields "$f"; done | awk -v d="$RUN_S" '{ s += $1 * d } END { print s + 0 }')
    awk -v t="$ticks" -v a="$app" -v r="$reqs" -v hz="$hz" 'BEGIN {
        if (r > 0) printf "%7.1f %7.1f", t * 1e6 / hz / r, a * 1e6 / hz / r; else printf "%7s %7s", "-", "-" }'
}

# alternate LABEL URL "PIDS" [LABEL URL "PIDS"]...: the rounds, each
# measuring every side once in turn.
alternate() {
    local args=("$@") r i
    for r in $(seq $ROUNDS); do
        for ((i = 0; i < ${#args[@]}; i += 3)); do
            load "${args[i]}" "$r" "${args[i + 1]}" ${args[i + 2]}
        done
    done
}

# The 4 KiB proxy rows at fifty clients: wrk for GET, then ab for GET
# beside HEAD (wrk would wait for the body a HEAD answer announces).
proxy_rows_c50() {
    alternate b_4k_c50 "http://127.0.0.1/x/4k" "$B_PID" \
        n_4k_c50 "http://127.0.0.1:$PROXY_PORT/x/4k" "$1"
    echo "bench: reverse proxy 4k, fifty clients, GET and HEAD with ab"
    W_AB=GET
    alternate b_4k_abget_c50 "http://127.0.0.1/x/4k" "$B_PID" \
        n_4k_abget_c50 "http://127.0.0.1:$PROXY_PORT/x/4k" "$1"
    W_AB=HEAD
    alternate b_4k_head_c50 "http://127.0.0.1/x/4k" "$B_PID" \
        n_4k_head_c50 "http://127.0.0.1:$PROXY_PORT/x/4k" "$1"
    W_AB=
}

# pair B-LABEL N-LABEL B-URL N-URL "B-PIDS" "N-PIDS": two sides alternating.
pair() {
    alternate "$1" "$3" "$5" "$2" "$4" "$6"
}

# Fields of one wrk report: req/s, p50 ms, p99 ms, failed answers
# (non-2xx/3xx plus socket errors).
wrk_fields() {
    awk '
        function ms(t) {
            if (t ~ /us$/) return substr(t, 1, length(t) - 2) / 1000
            if (t ~ /ms$/) return substr(t, 1, length(t) - 2) + 0
            if (t ~ /s$/)  return substr(t, 1, length(t) - 1) * 1000
            return t + 0
        }
        $1 == "50%"           { p50 = ms($2) }
        $1 == "99%"           { p99 = ms($2) }
        $1 == "Requests/sec:" { rps = $2 }
        /^ *Non-2xx/          { bad += $NF }
        /^ *Socket errors/    { for (i = 4; i <= NF; i += 2) { v = $i; sub(",", "", v); bad += v } }
        END { printf "%.0f %.3f %.3f %d\n", rps, p50, p99, bad }
    ' "$1"
}

# The fields of LABEL's median round by req/s; failed answers summed over all rounds.
median() {
    local f bad
    for f in "$WORK/$1".*.wrk; do
        wrk_fields "$f"
    done >"$WORK/$1.rounds"
    bad=$(awk '{ s += $4 } END { print s + 0 }' "$WORK/$1.rounds")
    sort -n "$WORK/$1.rounds" | sed -n "$(((ROUNDS + 1) / 2))p" | awk -v bad="$bad" '{ print $1, $2, $3, bad }'
}

row() {
    local name=$1 b=$2 p=$3
    local br bp50 bp99 bbad pr pp50 pp99 pbad
    read -r br bp50 bp99 bbad < <(median "$b")
    read -r pr pp50 pp99 pbad < <(median "$p")
    awk -v n="$name" -v br="$br" -v pr="$pr" -v b5="$bp50" -v b9="$bp99" -v p5="$pp50" \
        -v p9="$pp99" -v bb="$bbad" -v pb="$pbad" 'BEGIN {
        printf "%-24s %9d %9d %6.2f %7.2f /%7.2f  %7.2f /%7.2f  %5d /%5d\n",
            n, br, pr, (pr > 0 ? br / pr : 0), b5, b9, p5, p9, bb, pb }'
}

mem_row() {
    local name=$1 b=$2 p=$3
    awk -v n="$name" -v bl="$(cat "$WORK/$b.rss")" -v bh="$(cat "$WORK/$b.hwm")" \
        -v pl="$(cat "$WORK/$p.rss")" -v ph="$(cat "$WORK/$p.hwm")" 'BEGIN {
        printf "%-24s %10d %10d %10d %10d %6.2f %6.2f\n", n, bl, bh, pl, ph,
            (pl > 0 ? bl / pl : 0), (ph > 0 ? bh / ph : 0) }'
}

# side SCENARIO SERVER LABEL: one server's median round on a line of its own.
side() {
    local rps p50 p99 bad
    read -r rps p50 p99 bad < <(median "$3")
    printf "%-16s %-28s %9d %8.3f %8.3f %7d\n" "$1" "$2" "$rps" "$p50" "$p99" "$bad"
}

# ratio A-LABEL B-LABEL: median req/s of A over that of B.
ratio() {
    local a b
    a=$(median "$1" | awk '{print $1}')
    b=$(median "$2" | awk '{print $1}')
    awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'
}

# The 4 KiB proxy at fifty clients alone, GET and HEAD, with a short report.
proxy_part() {
    start_brindletd
    start_nginx proxy "http://127.0.0.1:$PROXY_PORT/x/4k"
    local workers=$N_WORKERS proxy_pid=$N_PID
    check_body "http://127.0.0.1/x/4k" "$WORK/www/x/4k"
    check_body "http://127.0.0.1:$PROXY_PORT/x/4k" "$WORK/www/x/4k"
    shape 2 50
    echo "bench: reverse proxy 4k, fifty clients"
    proxy_rows_c50 "$workers"
    stop_pid "$proxy_pid"
    stop_brindletd
    echo
    echo "Proxy at fifty clients (wrk -t2 -c50 -d${RUN_S}s, keep-alive; median of $ROUNDS rounds; 4 KiB"
    echo "answers; nginx proxy_pass, auto, a fresh upstream connection per request, X-Forwarded-* set)"
    printf "%-16s %-28s %9s %8s %8s %7s\n" scenario server "req/s" "p50 ms" "p99 ms" failed
    side "proxy GET c50" brindletd b_4k_c50
    side "" "nginx proxy_pass, auto" n_4k_c50
    side "proxy GET c50 ab" brindletd b_4k_abget_c50
    side "" "nginx proxy_pass, auto" n_4k_abget_c50
    side "proxy HEAD c50 ab" brindletd b_4k_head_c50
    side "" "nginx proxy_pass, auto" n_4k_head_c50
    echo "ratios of req/s:"
    echo "  proxy GET c50    brindletd/nginx proxy_pass $(ratio b_4k_c50 n_4k_c50)"
    echo "  proxy GET c50 (ab)  brindletd/nginx proxy_pass $(ratio b_4k_abget_c50 n_4k_abget_c50)"
    echo "  proxy HEAD c50 (ab) brindletd/nginx proxy_pass $(ratio b_4k_head_c50 n_4k_head_c50)"
}

# The monitoring figures: GET /metrics against GET / at one client (the
# difference is what rendering the figures costs), and the 4 KiB proxy at
# fifty clients with a scrape every second beside it and without,
# alternating round by round.
metrics_part() {
    echo "bench: /metrics against GET /, one client"
    start_brindletd
    check_body "http://127.0.0.1/x/4k" "$WORK/www/x/4k"
    shape 1 1
    alternate b_root_m1 "http://127.0.0.1/" "$B_PID" b_metrics_c1 "http://127.0.0.1/metrics" "$B_PID"
    echo "bench: reverse proxy 4k, fifty clients, with and without a scrape every second"
    shape 2 50
    local r scraper
    for r in $(seq $ROUNDS); do
        load b_4k_quiet "$r" "http://127.0.0.1/x/4k" "$B_PID"
        (while :; do curl -s -o /dev/null http://127.0.0.1/metrics; sleep 1; done) &
        scraper=$!
        load b_4k_scraped "$r" "http://127.0.0.1/x/4k" "$B_PID"
        kill "$scraper" 2>/dev/null
        wait "$scraper" 2>/dev/null || true
    done
    shape $THREADS $CONNS
    stop_brindletd
}

metrics_table() {
    local root metrics
    root=$(median b_root_m1 | awk '{print $2}')
    metrics=$(median b_metrics_c1 | awk '{print $2}')
    echo "Monitoring (wrk -d${RUN_S}s, keep-alive; median of $ROUNDS rounds; /metrics renders the front"
    echo "door's figures and asks the application's health at most once a second)"
    printf "%-16s %-28s %9s %8s %8s %7s\n" scenario server "req/s" "p50 ms" "p99 ms" failed
    side "GET / c1" brindletd b_root_m1
    side "GET /metrics c1" brindletd b_metrics_c1
    side "proxy 4 KiB c50" "brindletd, no scrape" b_4k_quiet
    side "" "brindletd, a scrape each 1 s" b_4k_scraped
    awk -v a="$metrics" -v b="$root" 'BEGIN { printf "  /metrics costs %.3f ms more than GET / at the median (one client)\n", a - b }'
    echo "  proxy 4 KiB c50 with/without a scrape each second $(ratio b_4k_scraped b_4k_quiet)"
}

# 9. Application connections reused: the proxy rows at one and fifty
# clients against both nginx settings, and ab -k against the root.
pool_measure() {
    CPU_APP_PIDS=$1
    start_brindletd
    start_nginx proxy "http://127.0.0.1:$PROXY_PORT/x/1k"
    local proxy_pid=$N_PID workers=$N_WORKERS
    start_nginx proxy1 "http://127.0.0.1:$PROXY1_PORT/x/1k"
    local proxy1_pid=$N_PID workers1=$N_WORKERS
    check_body "http://127.0.0.1/x/1k" "$WORK/www/x/1k"
    check_body "http://127.0.0.1:$PROXY_KA_PORT/x/1k" "$WORK/www/x/1k"
    check_body "http://127.0.0.1:$PROXY1_KA_PORT/x/1k" "$WORK/www/x/1k"
    echo "bench: application connections reused, 1 KiB, one client"
    shape 1 1
    alternate b_1k_c1 "http://127.0.0.1/x/1k" "$B_PID" \
        n_1k_c1 "http://127.0.0.1:$PROXY1_PORT/x/1k" "$workers1" \
        k_1k_c1 "http://127.0.0.1:$PROXY1_KA_PORT/x/1k" "$workers1"
    echo "bench: application connections reused, 1 KiB, fifty clients"
    shape 2 50
    alternate b_1k_c50 "http://127.0.0.1/x/1k" "$B_PID" \
        n_1k_c50 "http://127.0.0.1:$PROXY_PORT/x/1k" "$workers" \
        k_1k_c50 "http://127.0.0.1:$PROXY_KA_PORT/x/1k" "$workers"
    CPU_APP_PIDS=
    stop_pid "$proxy1_pid"
    stop_pid "$proxy_pid"
    start_nginx static "http://127.0.0.1:$STATIC_PORT/"
    local static_pid=$N_PID
    echo "bench: ab -k (HTTP/1.0 keep-alive), root answer, fifty clients"
    W_AB=KEEP
    alternate b_root_abk "http://127.0.0.1/" "$B_PID" \
        n_root_abk "http://127.0.0.1:$STATIC_PORT/" "$N_WORKERS"
    W_AB=
    shape $THREADS $CONNS
    stop_pid "$static_pid"
    stop_brindletd
}

# 10. Isolation: the late-answer application in place of the file server
# on the application's port, the three proxies in front of it.
ISO_CLIENTS=32
isolation_runs() {
    python3 "$BENCH_ROOT/bench/isolation.py" app $APP_PORT &
    local iso_pid=$!
    PIDS+=("$iso_pid")
    sleep 0.5
    start_brindletd
    start_nginx proxy "http://127.0.0.1:$PROXY_PORT/x/1k"
    local proxy_pid=$N_PID
    local name port
    for name in b:80 n:$PROXY_PORT k:$PROXY_KA_PORT; do
        port=${name#*:}
        echo "bench: isolation, $ISO_CLIENTS clients, port $port"
        python3 "$BENCH_ROOT/bench/isolation.py" load "$port" $ISO_CLIENTS $RUN_S >"$WORK/iso.${name%%:*}"
    done
    stop_pid "$proxy_pid"
    stop_brindletd
    stop_pid "$iso_pid"
}

iso_table() {
    echo "Isolation ($ISO_CLIENTS keep-alive clients from their own addresses, ${RUN_S}s; the application"
    echo "answers each request twice, the second 1, 5 or 20 ms late)"
    printf "%-30s %9s %9s %11s %11s %7s\n" server requests "own id" "own earlier" "other's id" failed
    local row
    for row in "b:brindletd" "n:nginx as shipped" "k:nginx keepalive pool"; do
        read -r req own mine other bad <"$WORK/iso.${row%%:*}"
        printf "%-30s %9d %9d %11d %11d %7d\n" "${row#*:}" "$req" "$own" "$mine" "$other" "$bad"
    done
}

# ctx_during SECONDS PID...: context switches (voluntary and not) of every
# thread of the processes over the next SECONDS, threads that start and
# end meanwhile included: each thread's figure is sampled every 50 ms and
# counted from its first sample (0 for one born after the start).
ctx_during() {
    python3 - "$@" <<'EOF'
import glob, sys, time
secs, pids = float(sys.argv[1]), sys.argv[2:]

def sample():
    out = {}
    for p in pids:
        for st in glob.glob("/proc/%s/task/*/status" % p):
            try:
                n = sum(int(l.split()[1]) for l in open(st) if "ctxt_switches" in l)
            except (OSError, ValueError, IndexError):
                continue
            out[st] = n
    return out

first = sample()
last = dict(first)
end = time.monotonic() + secs
while time.monotonic() < end:
    time.sleep(0.05)
    last.update(sample())
print(sum(n - first.get(t, 0) for t, n in last.items()))
EOF
}

# cost LABEL URL PID...: system calls and context switches per request at
# one client, each from a run of its own (strace slows what it traces).
cost() {
    local label=$1 url=$2
    shift 2
    local reqs calls ctx args="" p
    wrk -t1 -c1 -d1s "$url" >/dev/null
    ctx_during $((RUN_S + 1)) "$@" >"$WORK/$label.ctx" &
    local sampler=$!
    sleep 0.3
    wrk -t1 -c1 -d${RUN_S}s "$url" >"$WORK/$label.cost.wrk"
    wait $sampler
    ctx=$(cat "$WORK/$label.ctx")
    reqs=$(awk '/^ *[0-9]+ requests in/ { print $1 }' "$WORK/$label.cost.wrk")
    for p in "$@"; do
        args="$args -p $p"
    done
    strace -qq -c -f -o "$WORK/$label.strace" $args &
    local s=$!
    sleep 0.5
    wrk -t1 -c1 -d2s "$url" >"$WORK/$label.strace.wrk"
    kill -INT $s 2>/dev/null || true
    wait $s 2>/dev/null || true
    # The total line: % time, seconds, usecs/call, calls[, errors], "total".
    calls=$(awk '$NF == "total" { print $4 }' "$WORK/$label.strace")
    local sreqs
    sreqs=$(awk '/^ *[0-9]+ requests in/ { print $1 }' "$WORK/$label.strace.wrk")
    awk -v r="$reqs" -v c="${ctx:-0}" -v sr="$sreqs" -v calls="${calls:-0}" 'BEGIN {
        printf "%.1f %.2f\n", (sr > 0 ? calls / sr : 0), (r > 0 ? c / r : 0) }' >"$WORK/$label.cost"
}

cost_runs() {
    start_brindletd
    start_nginx proxy1 "http://127.0.0.1:$PROXY1_PORT/x/1k"
    local proxy1_pid=$N_PID workers1=$N_WORKERS
    echo "bench: system calls and context switches per request, 1 KiB, one client"
    cost b_cost "http://127.0.0.1/x/1k" "$B_PID"
    cost n_cost "http://127.0.0.1:$PROXY1_PORT/x/1k" $workers1
    cost k_cost "http://127.0.0.1:$PROXY1_KA_PORT/x/1k" $workers1
    stop_pid "$proxy1_pid"
    stop_brindletd
}

cost_table() {
    echo "Cost per proxied request (1 KiB, wrk -t1 -c1; nginx on 1 worker; the proxy's own calls and"
    echo "switches, the application's not counted; calls from a 2 s run under strace -c -f)"
    printf "%-30s %12s %16s\n" server "syscalls/req" "ctx switches/req"
    local row calls ctx
    for row in "b:brindletd" "n:nginx as shipped" "k:nginx keepalive pool"; do
        read -r calls ctx <"$WORK/${row%%:*}_cost.cost"
        printf "%-30s %12s %16s\n" "${row#*:}" "$calls" "$ctx"
    done
}

# ab_done LABEL: requests ab completed in the median round.
ab_done() {
    local f
    for f in "$WORK/$1".*.wrk; do
        awk '/^Requests\/sec:/ { r = $2 } /^Complete requests:/ { d = $3 } END { print r + 0, d + 0 }' "$f"
    done | sort -n | sed -n "$(((ROUNDS + 1) / 2))p" | awk '{ print $2 }'
}

pool_table() {
    echo "Application connections reused (1 KiB answers; wrk -d${RUN_S}s, keep-alive clients; median of"
    echo "$ROUNDS rounds; c1 = -t1 -c1 with nginx on 1 worker, c50 = -t2 -c50 with nginx auto; cpu = us of"
    echo "CPU per request over all rounds: the proxy's (nginx: its workers) and the application's)"
    printf "%-16s %-30s %9s %8s %8s %7s %7s %7s\n" scenario server "req/s" "p50 ms" "p99 ms" failed \
        "cpu px" "cpu app"
    local s
    for s in c1 c50; do
        printf "%s   %s\n" "$(side "proxy 1 KiB $s" brindletd "b_1k_$s")" "$(cpu_per_request "b_1k_$s")"
        printf "%s   %s\n" "$(side "" "nginx as shipped" "n_1k_$s")" "$(cpu_per_request "n_1k_$s")"
        printf "%s   %s\n" "$(side "" "nginx keepalive pool" "k_1k_$s")" "$(cpu_per_request "k_1k_$s")"
    done
    side "root ab -k c50" brindletd b_root_abk
    side "" "nginx, auto" n_root_abk
    echo "ratios of req/s:"
    local s2
    for s2 in c1 c50; do
        echo "  proxy 1 KiB $s2   brindletd/nginx as shipped $(ratio b_1k_$s2 n_1k_$s2)   brindletd/nginx pool $(ratio b_1k_$s2 k_1k_$s2)"
    done
    echo "  root ab -k c50    brindletd/nginx $(ratio b_root_abk n_root_abk)   (requests completed in the median round: brindletd $(ab_done b_root_abk), nginx $(ab_done n_root_abk))"
}

inside() {
    ns_enter
    mkdir -p "$WORK/www/x"
    head -c 4096 /dev/urandom >"$WORK/www/x/4k"
    head -c 1024 /dev/urandom >"$WORK/www/x/1k"
    head -c 1048576 /dev/urandom >"$WORK/www/x/1m"
    download_file "$WORK/www/x"
    printf 'Tarquell\n' >"$WORK/tarquell"

    local static_block="location / { default_type text/plain; return 200 \"Tarquell\\n\"; }"
    local forwarded="proxy_set_header X-Forwarded-For \$remote_addr; proxy_set_header X-Forwarded-Host \$http_host; proxy_set_header X-Forwarded-Proto \$scheme;"
    local proxy_block="location / { proxy_pass http://127.0.0.1:$APP_PORT; $forwarded }"
    nginx_conf app "    server { listen 127.0.0.1:$APP_PORT; root $WORK/www; }"
    nginx_conf static "    server { listen 127.0.0.1:$STATIC_PORT; $static_block }"
    nginx_conf static1 "    server { listen 127.0.0.1:$STATIC1_PORT; $static_block }" 1
    # A proxy on the first port as shipped, on the second with an upstream
    # pool of kept-alive connections (nginx's best setting).
    proxy_pair() {
        echo "    upstream pool_$2 { server 127.0.0.1:$APP_PORT; keepalive 32; }
    server { listen 127.0.0.1:$1; $proxy_block }
    server {
        listen 127.0.0.1:$2;
        location / {
            proxy_pass http://pool_$2;
            $forwarded
            proxy_http_version 1.1;
            proxy_set_header Connection \"\";
        }
    }"
    }
    nginx_conf proxy "$(proxy_pair $PROXY_PORT $PROXY_KA_PORT)"
    nginx_conf proxy1 "$(proxy_pair $PROXY1_PORT $PROXY1_KA_PORT)" 1
    # Room for every idle connection in whichever worker takes it.
    nginx_conf idle "    server { listen 127.0.0.1:$IDLE_PORT; $static_block }" auto 4096
    nginx_conf download "    server { listen 127.0.0.1:$DL_PROXY_PORT; $proxy_block }"
    nginx_conf events "    server {
        listen 127.0.0.1:$EVENTS_PROXY_PORT;
        location / { proxy_pass http://127.0.0.1:$APP_PORT; proxy_buffering off; }
    }"

    start_nginx app "http://127.0.0.1:$APP_PORT/x/4k"
    local app_pid=$N_PID app_workers=$N_WORKERS
    if [ "${BENCH_PART:-}" = proxy ]; then
        proxy_part
        return
    fi
    if [ "${BENCH_PART:-}" = metrics ]; then
        metrics_part
        echo
        metrics_table
        return
    fi
    if [ "${BENCH_PART:-}" = pool ]; then
        pool_measure "$app_workers"
        echo
        pool_table
        return
    fi
    if [ "${BENCH_PART:-}" = isolation ]; then
        cost_runs
        pool_measure "$app_workers"
        stop_pid "$app_pid"
        isolation_runs
        echo
        iso_table
        echo
        cost_table
        echo
        pool_table
        return
    fi

    # 1 and 4. Static answer, then the root answer by number of clients.
    start_brindletd
    start_nginx static "http://127.0.0.1:$STATIC_PORT/"
    local static_pid=$N_PID static_workers=$N_WORKERS
    start_nginx static1 "http://127.0.0.1:$STATIC1_PORT/"
    local static1_pid=$N_PID static1_workers=$N_WORKERS
    start_minimal $MINIMAL_PORT
    check_body "http://127.0.0.1/" "$WORK/tarquell"
    check_body "http://127.0.0.1:$STATIC_PORT/" "$WORK/tarquell"
    check_body "http://127.0.0.1:$STATIC1_PORT/" "$WORK/tarquell"
    check_body "http://127.0.0.1:$MINIMAL_PORT/" "$WORK/tarquell"
    echo "bench: static answer"
    pair b_static n_static "http://127.0.0.1/" "http://127.0.0.1:$STATIC_PORT/" \
        "$B_PID" "$static_workers"
    echo "bench: root answer, one client"
    shape 1 1
    alternate b_root_c1 "http://127.0.0.1/" "$B_PID" \
        n_root_c1 "http://127.0.0.1:$STATIC1_PORT/" "$static1_workers" \
        m_root_c1 "http://127.0.0.1:$MINIMAL_PORT/" "$M_PID"
    echo "bench: root answer, fifty clients"
    shape 2 50
    alternate b_root_c50 "http://127.0.0.1/" "$B_PID" \
        n_root_c50 "http://127.0.0.1:$STATIC_PORT/" "$static_workers" \
        m_root_c50 "http://127.0.0.1:$MINIMAL_PORT/" "$M_PID"
    shape $THREADS $CONNS
    stop_pid "$static_pid"
    stop_pid "$static1_pid"
    stop_pid "$M_PID"
    stop_brindletd

    # 2 and 3. Reverse proxy, on fresh processes so that their peaks
    # belong to the proxy load alone.
    start_brindletd
    start_nginx proxy "http://127.0.0.1:$PROXY_PORT/x/4k"
    local workers=$N_WORKERS proxy_pid=$N_PID
    local size
    for size in 4k 1m; do
        check_body "http://127.0.0.1/x/$size" "$WORK/www/x/$size"
        check_body "http://127.0.0.1:$PROXY_PORT/x/$size" "$WORK/www/x/$size"
        check_body "http://127.0.0.1:$PROXY_KA_PORT/x/$size" "$WORK/www/x/$size"
    done
    local b_idle n_idle
    b_idle=$(mem_of VmRSS "$B_PID")
    n_idle=$(mem_of VmRSS $workers)
    for size in 4k 1m; do
        echo "bench: reverse proxy, $size"
        pair "b_$size" "n_$size" "http://127.0.0.1/x/$size" \
            "http://127.0.0.1:$PROXY_PORT/x/$size" "$B_PID" "$workers"
        mem_of VmHWM "$B_PID" >"$WORK/b_$size.hwm"
        mem_of VmHWM $workers >"$WORK/n_$size.hwm"
    done
    local b_after n_master
    b_after=$(mem_of VmRSS "$B_PID")
    n_master=$(mem_of VmRSS "$proxy_pid")
    # The pooled variant and the loads by number of clients come after the
    # memory figures, so that they cannot colour them.
    echo "bench: reverse proxy with pooled upstream connections (reference)"
    local r
    for r in $(seq $ROUNDS); do
        load n_4k_pool "$r" "http://127.0.0.1:$PROXY_KA_PORT/x/4k" $workers
    done
    start_nginx proxy1 "http://127.0.0.1:$PROXY1_PORT/x/4k"
    local proxy1_pid=$N_PID proxy1_workers=$N_WORKERS
    check_body "http://127.0.0.1:$PROXY1_PORT/x/4k" "$WORK/www/x/4k"
    echo "bench: reverse proxy 4k, one client"
    shape 1 1
    alternate b_4k_c1 "http://127.0.0.1/x/4k" "$B_PID" \
        n_4k_c1 "http://127.0.0.1:$PROXY1_PORT/x/4k" "$proxy1_workers"
    echo "bench: reverse proxy 4k, fifty clients"
    shape 2 50
    proxy_rows_c50 "$workers"
    shape $THREADS $CONNS
    stop_pid "$proxy1_pid"
    stop_pid "$proxy_pid"
    stop_brindletd

    # The monitoring rows, the daemon fresh.
    metrics_part

    # 9. Application connections reused, on fresh processes.
    pool_measure "$app_workers"

    # 5. Idle connections, each server fresh.
    echo "bench: $IDLE_CONNS idle connections"
    start_brindletd
    idle_conns brindletd 80 "$B_PID"
    stop_brindletd
    start_minimal $MINIMAL_PORT
    idle_conns minimal $MINIMAL_PORT "$M_PID"
    stop_pid "$M_PID"
    start_nginx idle "http://127.0.0.1:$IDLE_PORT/"
    local idle_pid=$N_PID
    idle_conns nginx $IDLE_PORT $N_WORKERS
    stop_pid "$idle_pid"

    # 6. One large download, each proxy fresh.
    echo "bench: one ${DL_MIB} MiB download"
    start_brindletd
    download brindletd "http://127.0.0.1/x/${DL_MIB}m" "$B_PID"
    start_nginx download "http://127.0.0.1:$DL_PROXY_PORT/x/4k"
    local dl_pid=$N_PID
    download nginx "http://127.0.0.1:$DL_PROXY_PORT/x/${DL_MIB}m" $N_WORKERS
    stop_pid "$dl_pid"

    # 7. Server-sent events, from an application of their own on the
    # application's port.
    echo "bench: server-sent events"
    stop_pid "$app_pid"
    events_app $APP_PORT
    start_nginx events "http://127.0.0.1:$EVENTS_PROXY_PORT/healthz"
    events_watch direct $APP_PORT
    events_watch brindletd 80
    events_watch nginx $EVENTS_PROXY_PORT
    stop_brindletd

    local ngx_workers
    ngx_workers=$(echo $workers | wc -w)
    echo
    echo "Throughput and latency (wrk -t$THREADS -c$CONNS -d${RUN_S}s, keep-alive; median of $ROUNDS rounds;"
    echo "ratio = brindletd / nginx; failed = non-2xx answers and socket errors over all rounds)"
    printf "%-24s %9s %9s %6s %17s  %17s  %13s\n" scenario "b req/s" "n req/s" ratio \
        "b p50/p99 ms" "n p50/p99 ms" "b/n failed"
    row "static GET /" b_static n_static
    row "proxy 4 KiB" b_4k n_4k
    row "proxy 1 MiB" b_1m n_1m
    row "  pooled upstream 4 KiB" b_4k n_4k_pool
    echo
    echo "Memory in KiB (brindletd: the process; nginx: its $ngx_workers proxying worker(s) summed;"
    echo "load = highest VmRSS sampled every ${SAMPLE_S} s under load, peak = VmHWM after the rounds;"
    echo "the kernel brings VmHWM up to date only at some points, so a load sample can exceed it)"
    printf "%-24s %10s %10s %10s %10s %6s %6s\n" scenario "b load" "b peak" "n load" "n peak" \
        "r load" "r peak"
    printf "%-24s %10d %10s %10d %10s\n" "idle before proxy" "$b_idle" - "$n_idle" -
    mem_row "proxy 4 KiB" b_4k n_4k
    mem_row "proxy 1 MiB" b_1m n_1m
    printf "%-24s %10d\n" "idle after proxy" "$b_after"
    echo "nginx master (not counted above): VmRSS $n_master KiB"
    echo
    echo "By number of clients (c1 = wrk -t1 -c1, c50 = wrk -t2 -c50; -d${RUN_S}s, keep-alive; median"
    echo "of $ROUNDS rounds; nginx: 1 worker at c1, worker_processes auto ($ngx_workers workers) at c50;"
    echo "minimal = bench/minimal.c; proxy answers are 4 KiB, and nginx proxy_pass opens a fresh"
    echo "upstream connection per request, as brindletd does)"
    printf "%-16s %-28s %9s %8s %8s %7s\n" scenario server "req/s" "p50 ms" "p99 ms" failed
    side "root c1" brindletd b_root_c1
    side "" "nginx, 1 worker" n_root_c1
    side "" "minimal" m_root_c1
    side "root c50" brindletd b_root_c50
    side "" "nginx, auto" n_root_c50
    side "" "minimal" m_root_c50
    side "proxy 4 KiB c1" brindletd b_4k_c1
    side "" "nginx proxy_pass, 1 worker" n_4k_c1
    side "proxy 4 KiB c50" brindletd b_4k_c50
    side "" "nginx proxy_pass, auto" n_4k_c50
    side "proxy GET c50 ab" brindletd b_4k_abget_c50
    side "" "nginx proxy_pass, auto" n_4k_abget_c50
    side "proxy HEAD c50 ab" brindletd b_4k_head_c50
    side "" "nginx proxy_pass, auto" n_4k_head_c50
    echo "ratios of req/s:"
    echo "  root c1          brindletd/nginx $(ratio b_root_c1 n_root_c1)   brindletd/minimal $(ratio b_root_c1 m_root_c1)   minimal/nginx $(ratio m_root_c1 n_root_c1)"
    echo "  root c50         brindletd/nginx $(ratio b_root_c50 n_root_c50)   brindletd/minimal $(ratio b_root_c50 m_root_c50)   minimal/nginx $(ratio m_root_c50 n_root_c50)"
    echo "  proxy 4 KiB c1   brindletd/nginx proxy_pass $(ratio b_4k_c1 n_4k_c1)"
    echo "  proxy 4 KiB c50  brindletd/nginx proxy_pass $(ratio b_4k_c50 n_4k_c50)"
    echo "  proxy GET c50 (ab)  brindletd/nginx proxy_pass $(ratio b_4k_abget_c50 n_4k_abget_c50)"
    echo "  proxy HEAD c50 (ab) brindletd/nginx proxy_pass $(ratio b_4k_head_c50 n_4k_head_c50)"
    echo
    metrics_table
    echo
    pool_table
    echo
    idle_table "brindletd=brindletd" "minimal=minimal" "nginx, auto (workers summed)=nginx"
    echo
    download_table "brindletd=brindletd" "nginx proxy_pass, auto (workers)=nginx"
    echo
    events_table "application, direct=direct" "brindletd=brindletd" \
        "nginx, proxy_buffering off=nginx"
    if [ -s "$WORK/brindletd.log" ]; then
        echo
        echo "brindletd log:"
        sed 's/^/  /' "$WORK/brindletd.log"
    fi
}

if [ "${1:-}" = "--in-namespace" ]; then
    inside
else
    outside "$@"
fi
