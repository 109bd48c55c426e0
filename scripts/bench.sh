#!/bin/bash
# Measures the shipped (Release) brindletd against nginx, run side by side
# in the same private network and mount namespace, and prints ratios:
#
#   1. static answer: GET / on port 80 ("Tarquell\n") against nginx
#      answering the same nine bytes with "return 200";
#   2. reverse proxy: GET /x/4k and GET /x/1m passed to an application on
#      127.0.0.1:8090 (a separate nginx serving two files) against nginx as
#      a reverse proxy to the same application;
#   3. memory: VmRSS (highest sample while the proxy load runs) and VmHWM
#      of brindletd against the sum over the proxying nginx's workers.
#
# Every load is wrk with keep-alive client connections: 2 threads, 32
# connections, 4 s measured after 1 s of warm-up. A small machine's
# figures swing by a third from one run to the next, so each pair is
# measured in three alternating rounds (brindletd, nginx, brindletd, ...)
# and the median round of each side is reported. The whole run takes
# under two minutes after the build and stops by itself. This is a report,
# not a test: nothing here passes or fails on a figure, and it exits 0
# once every run has been made.
#
#   sudo scripts/bench.sh [build-dir]        # default build/bench
#
# Needs root (namespaces) and installs what is missing with apt-get:
# cmake, g++, make, iproute2, curl, procps, wrk, nginx.
#
# Fairness choices:
# - nginx runs its recommended "worker_processes auto" (one worker per
#   core), brindletd its thread per connection; both share the machine's
#   cores with wrk and the application, so absolute figures say little on
#   a small machine and the ratios are what to read.
# - Access logs are off on every nginx: brindletd writes nothing per
#   request either.
# - nginx proxies with its defaults: a fresh upstream connection per
#   request (HTTP/1.0, "Connection: close", no "keepalive" in the upstream)
#   and proxy buffering on. brindletd also opens a fresh connection to the
#   application for every request, by design, so this is the like-for-like
#   comparison. One extra row shows nginx with a pool of kept-alive
#   upstream connections, to show what connection reuse would be worth;
#   its ratio is not part of the comparison.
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
APP_PORT=8090
WORK=/run/bench

fail() {
    echo "bench: $*" >&2
    exit 1
}

# ---------------------------------------------------------------- outside

outside() {
    cd "$(dirname "$0")/.."
    local root=$PWD
    local build=${1:-build/bench}
    [ "$(id -u)" = 0 ] || fail "needs root for the private namespace"

    local want="cmake g++ make iproute2 curl procps wrk nginx" missing="" p
    for p in $want; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $p"
    done
    if [ -n "$missing" ]; then
        export DEBIAN_FRONTEND=noninteractive
        # The nginx package starts its service on the machine's own port 80
        # when it is installed; a policy that denies service starts keeps
        # it down. One that the machine already has is left as it is.
        local policy=/usr/sbin/policy-rc.d own_policy=0
        if [ ! -e "$policy" ]; then
            own_policy=1
            trap 'rm -f /usr/sbin/policy-rc.d' EXIT
            printf '#!/bin/sh\nexit 101\n' >"$policy"
            chmod 755 "$policy"
        fi
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends $missing >/dev/null
        if [ $own_policy = 1 ]; then
            rm -f "$policy"
            trap - EXIT
        fi
    fi

    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRINDLET_TESTS=OFF >/dev/null
    cmake --build "$build" -j"${JOBS:-2}" >/dev/null
    local bin
    bin=$(cd "$build" && pwd)/brindletd
    [ -x "$bin" ] || fail "no daemon at $bin"

    echo "bench: $(nginx -v 2>&1 | sed 's/^nginx version: //'), $(wrk -v 2>&1 | head -n1 | awk '{print $1, $2}'), $(nproc) cores"
    # The whole measurement has a hard bound of its own in case anything
    # inside hangs; the runs themselves take under two minutes.
    BENCH_BIN=$bin timeout -k 10 300 unshare -n -m -- bash "$root/scripts/bench.sh" --in-namespace
}

# ------------------------------------------------------------- inside

PIDS=()

cleanup() {
    local p
    for p in "${PIDS[@]}"; do
        kill "$p" 2>/dev/null || true
    done
    for p in "${PIDS[@]}"; do
        wait "$p" 2>/dev/null || true
    done
}

# Waits until URL answers 200; fails when PID dies first or after 10 s.
wait_up() {
    local pid=$1 url=$2 i
    for i in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 1
        [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$url" || true)" = 200 ] && return 0
        sleep 0.1
    done
    return 1
}

start_brindletd() {
    BRINDLET_CONFIG_DIR=$WORK/config BRINDLET_PLATE_DEV=$WORK/no-plate \
        BRINDLET_UNIT_NAME=bench-unit "$BENCH_BIN" 2>>"$WORK/brindletd.log" &
    B_PID=$!
    PIDS+=("$B_PID")
    wait_up "$B_PID" "http://127.0.0.1/" || { cat "$WORK/brindletd.log" >&2; fail "brindletd did not start"; }
}

stop_brindletd() {
    kill "$B_PID" 2>/dev/null || true
    wait "$B_PID" 2>/dev/null || true
}

# nginx_conf NAME SERVER-BLOCKS: a complete configuration whose every
# runtime file lives under $WORK/NAME.
nginx_conf() {
    local d=$WORK/$1
    mkdir -p "$d"
    cat >"$d/nginx.conf" <<EOF
worker_processes auto;
pid $d/nginx.pid;
lock_file $d/nginx.lock;
error_log $d/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $d/body;
    proxy_temp_path $d/proxy;
    fastcgi_temp_path $d/fastcgi;
    uwsgi_temp_path $d/uwsgi;
    scgi_temp_path $d/scgi;
    default_type application/octet-stream;
$2
}
EOF
}

# start_nginx NAME URL: runs it in the foreground as our child, sets N_PID.
start_nginx() {
    local d=$WORK/$1
    nginx -p "$d" -c "$d/nginx.conf" -e "$d/error.log" -g 'daemon off;' 2>>"$d/error.log" &
    N_PID=$!
    PIDS+=("$N_PID")
    wait_up "$N_PID" "$2" || { cat "$d/error.log" >&2; fail "nginx $1 did not start"; }
}

# Resident figures in KiB of a set of processes, summed: FIELD is VmRSS or VmHWM.
mem_of() {
    local field=$1 total=0 p v
    shift
    for p in "$@"; do
        v=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$p/status" 2>/dev/null || true)
        total=$((total + ${v:-0}))
    done
    echo $total
}

# check_body URL FILE: URL must answer 200 with exactly the bytes of FILE.
check_body() {
    local url=$1 expect=$2 got=$WORK/got
    local code
    code=$(curl -s -o "$got" -w '%{http_code}' --max-time 5 "$url" || true)
    [ "$code" = 200 ] || fail "$url answered ${code:-nothing}"
    cmp -s "$got" "$expect" || fail "$url answered other bytes than $expect"
}

# load LABEL ROUND URL PID...: one measured run (after a warm-up in the
# first round) while sampling the RSS of the PIDs. Leaves wrk's output in
# $WORK/LABEL.ROUND.wrk and the highest summed VmRSS over all rounds so far
# in $WORK/LABEL.rss.
load() {
    local label=$1 round=$2 url=$3
    shift 3
    [ "$round" = 1 ] && wrk -t$THREADS -c$CONNS -d${WARMUP_S}s "$url" >/dev/null
    wrk -t$THREADS -c$CONNS -d${RUN_S}s --timeout 5s --latency "$url" >"$WORK/$label.$round.wrk" &
    local w=$! peak now
    peak=$(cat "$WORK/$label.rss" 2>/dev/null || echo 0)
    while kill -0 $w 2>/dev/null; do
        now=$(mem_of VmRSS "$@")
        [ "$now" -gt "$peak" ] && peak=$now
        sleep $SAMPLE_S
    done
    wait $w || fail "wrk failed on $url"
    echo "$peak" >"$WORK/$label.rss"
}

# pair B-LABEL N-LABEL B-URL N-URL "B-PIDS" "N-PIDS": the alternating rounds.
pair() {
    local r
    for r in $(seq $ROUNDS); do
        load "$1" "$r" "$3" $5
        load "$2" "$r" "$4" $6
    done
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
        END { printf "%.0f %.2f %.2f %d\n", rps, p50, p99, bad }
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

inside() {
    trap cleanup EXIT
    trap 'exit 1' INT TERM
    mount --make-rprivate /
    # Everything the servers write at run time (pid files, temp files,
    # logs) stays on a tmpfs that only this namespace sees.
    mount -t tmpfs bench-run /run
    ip link set lo up
    mkdir -p "$WORK/config" "$WORK/www/x"
    head -c 4096 /dev/urandom >"$WORK/www/x/4k"
    head -c 1048576 /dev/urandom >"$WORK/www/x/1m"
    printf 'Tarquell\n' >"$WORK/tarquell"

    nginx_conf app "    server { listen 127.0.0.1:$APP_PORT; root $WORK/www; }"
    nginx_conf static "    server {
        listen 127.0.0.1:$STATIC_PORT;
        location / { default_type text/plain; return 200 \"Tarquell\\n\"; }
    }"
    nginx_conf proxy "    upstream app_pool { server 127.0.0.1:$APP_PORT; keepalive 32; }
    server { listen 127.0.0.1:$PROXY_PORT; location / { proxy_pass http://127.0.0.1:$APP_PORT; } }
    server {
        listen 127.0.0.1:$PROXY_KA_PORT;
        location / {
            proxy_pass http://app_pool;
            proxy_http_version 1.1;
            proxy_set_header Connection \"\";
        }
    }"

    start_nginx app "http://127.0.0.1:$APP_PORT/x/4k"

    # 1. Static answer.
    start_brindletd
    start_nginx static "http://127.0.0.1:$STATIC_PORT/"
    local static_pid=$N_PID
    check_body "http://127.0.0.1/" "$WORK/tarquell"
    check_body "http://127.0.0.1:$STATIC_PORT/" "$WORK/tarquell"
    echo "bench: static answer"
    pair b_static n_static "http://127.0.0.1/" "http://127.0.0.1:$STATIC_PORT/" \
        "$B_PID" "$(pgrep -P "$static_pid" | tr '\n' ' ')"
    kill "$static_pid"
    wait "$static_pid" 2>/dev/null || true
    stop_brindletd

    # 2 and 3. Reverse proxy, on fresh processes so that their peaks
    # belong to the proxy load alone.
    start_brindletd
    start_nginx proxy "http://127.0.0.1:$PROXY_PORT/x/4k"
    local workers
    workers=$(pgrep -P "$N_PID" | tr '\n' ' ')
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
    local b_after
    b_after=$(mem_of VmRSS "$B_PID")
    # The pooled variant last, so that its connections cannot colour the
    # memory figures above.
    echo "bench: reverse proxy with pooled upstream connections (reference)"
    local r
    for r in $(seq $ROUNDS); do
        load n_4k_pool "$r" "http://127.0.0.1:$PROXY_KA_PORT/x/4k" $workers
    done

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
    echo
    echo "nginx master (not counted above): VmRSS $(mem_of VmRSS "$N_PID") KiB"
    if [ -s "$WORK/brindletd.log" ]; then
        echo "brindletd log:"
        sed 's/^/  /' "$WORK/brindletd.log"
    fi
}

if [ "${1:-}" = "--in-namespace" ]; then
    inside
else
    outside "$@"
fi
