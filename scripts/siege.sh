#!/bin/bash
# Siege of the front door: hostile and broken clients hold its
# connections for a bounded time while a technician on another address
# asks GET /network every second. Each attack runs against the shipped
# (Release) brindletd on port 80 and, side by side in the same run, against
# nginx as a reverse proxy in front of the same application, in a private
# network and mount namespace on loopback.
#
# The application behind both is tests/stream_app.py on 127.0.0.1:8090
# (event streams, a WebSocket echo, uploads). brindletd runs as the front
# door with BRINDLET_MAX_CONNECTIONS at the cap; nginx listens on
# 127.0.0.1:8081 with its usual reverse-proxy settings (proxy_pass,
# proxy_http_version 1.1, the WebSocket Upgrade and Connection headers),
# worker_processes auto and worker_connections equal to the cap; nothing
# else is tuned, only access logs are off (brindletd writes none either).
#
# Attacks (bench/siege.py attack), each from one address (127.1.0.1) and
# from 64 (127.1.0.1 ... 127.1.0.64), cap + 64 connections opened at once
# and held for SIEGE_SECONDS; a connection the target closes is made again:
#
#   silent  sockets that connect and send nothing;
#   head    request heads trickled one byte every SIEGE_TRICKLE seconds;
#   body    POST /upload announcing 100000 bytes, the body trickled;
#   ws      GET /ws upgraded to a WebSocket, then quiet;
#   stream  GET /sse (a long event stream), never read.
#
# Meanwhile the technician (bench/siege.py technician) asks GET /network
# from 127.9.9.9 every second, one ask at a time, each given up after
# 10 s, and a watcher samples the target's processes (brindletd, or
# nginx's workers) every half second. Every run starts the application
# and the target afresh, so no run inherits another's leftovers, and
# measures SIEGE_SETTLE seconds past the attack's end to show whether the
# target recovers. The table at the end has one row per run; the README
# says how to read it. This is a report, not a test: it exits 0 once every
# run has been made, whatever the figures.
#
#   sudo scripts/siege.sh [--quick] [build-dir]     # default build/bench
#
# On an otherwise idle machine about ten minutes with the defaults (20 runs
# of 20 s and a 5 s settle) and about five with --quick (attacks of 5 s, a
# 3 s settle); a busy machine can take twice as long.
# Settings from the environment: SIEGE_CAP (256), SIEGE_CONNS (cap + 64),
# SIEGE_SECONDS (20), SIEGE_SETTLE (5), SIEGE_TRICKLE (2), SIEGE_KINDS (all
# five attacks, or a list of some).
#
# Needs root (namespaces) and installs what is missing with apt-get:
# cmake, g++, gcc, make, iproute2, curl, procps, python3, nginx.
set -euo pipefail

APP_PORT=8090
NGINX_PORT=8081
TECH_ADDR=127.9.9.9
TECH_EVERY_S=1
TECH_TIMEOUT_S=10
LEAD_S=2
ADDR_COUNTS="1 64"
KINDS=${SIEGE_KINDS:-silent head body ws stream}
WORK=/run/siege
BENCH_NAME=siege

BENCH_ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$BENCH_ROOT/scripts/bench-common.sh"

SIEGE=$BENCH_ROOT/bench/siege.py
# The clients and the application are run from the tree; nothing compiled
# is left in it.
export PYTHONDONTWRITEBYTECODE=1

# ---------------------------------------------------------------- outside

outside() {
    cd "$BENCH_ROOT"
    local build=build/bench
    while [ $# -gt 0 ]; do
        case $1 in
        --quick)
            export SIEGE_SECONDS=${SIEGE_SECONDS:-5} SIEGE_SETTLE=${SIEGE_SETTLE:-3}
            ;;
        -*) bench_fail "unknown option $1" ;;
        *) build=$1 ;;
        esac
        shift
    done
    [ "$(id -u)" = 0 ] || bench_fail "needs root for the private namespace"
    need_packages cmake g++ gcc make iproute2 curl procps python3 nginx
    build_release "$build"
    settings
    # Every run is bounded on its own; this bound catches a hang anywhere.
    local runs hard
    runs=$(($(wc -w <<<"$KINDS") * $(wc -w <<<"$ADDR_COUNTS") * 2))
    hard=$((runs * (LEAD_S + SECONDS_S + SETTLE_S + TECH_TIMEOUT_S + 30) + 60))
    echo "siege: $(nginx -v 2>&1 | sed 's/^nginx version: //'), $(nproc) cores, $runs runs of ${SECONDS_S} s"
    timeout -k 10 $hard unshare -n -m -- bash "$BENCH_ROOT/scripts/siege.sh" --in-namespace
}

settings() {
    CAP=${SIEGE_CAP:-256}
    CONNS=${SIEGE_CONNS:-$((CAP + 64))}
    SECONDS_S=${SIEGE_SECONDS:-20}
    SETTLE_S=${SIEGE_SETTLE:-5}
    TRICKLE_S=${SIEGE_TRICKLE:-2}
    local v
    for v in "$CAP" "$CONNS" "$SECONDS_S" "$SETTLE_S"; do
        case $v in
        '' | *[!0-9]* | 0) bench_fail "SIEGE_CAP, SIEGE_CONNS, SIEGE_SECONDS and SIEGE_SETTLE take whole numbers above 0" ;;
        esac
    done
}

# ----------------------------------------------------------------- inside

# start_app: tests/stream_app.py on the application port as our child;
# sets A_PID.
start_app() {
    mkdir -p "$WORK/app"
    # Its server keeps the library's listen queue of five, which would drop
    # the proxies' connects during a flood and make the application the
    # bottleneck of both; a longer queue keeps it out of the comparison.
    ACK_DIR=$WORK/app python3 -c '
import runpy, socketserver, sys
socketserver.TCPServer.request_queue_size = 1024
runpy.run_path(sys.argv[1], run_name="__main__")
' "$BENCH_ROOT/tests/stream_app.py" 2>>"$WORK/app.log" &
    A_PID=$!
    PIDS+=("$A_PID")
    wait_up "$A_PID" "http://127.0.0.1:$APP_PORT/" || bench_fail "the application did not start"
}

nginx_proxy_conf() {
    nginx_conf proxy "    map \$http_upgrade \$connection_upgrade { default upgrade; '' close; }
    server {
        listen 127.0.0.1:$NGINX_PORT;
        location / {
            proxy_pass http://127.0.0.1:$APP_PORT;
            proxy_http_version 1.1;
            proxy_set_header Host \$host;
            proxy_set_header Upgrade \$http_upgrade;
            proxy_set_header Connection \$connection_upgrade;
        }
    }" auto "$CAP"
}

# siege_run KIND ADDRS TARGET: one attack against brindletd or nginx, with
# the technician and the watcher around it; leaves
# $WORK/KIND-ADDRS-TARGET.{attack,tech,watch}.
siege_run() {
    local kind=$1 addrs=$2 target=$3
    local label=$WORK/$1-$2-$3 port pids
    echo "siege: $kind from $addrs address(es) against $target"
    start_app
    if [ "$target" = brindletd ]; then
        start_brindletd BRINDLET_MAX_CONNECTIONS="$CAP"
        port=80
        pids=$B_PID
    else
        start_nginx proxy "http://127.0.0.1:$NGINX_PORT/"
        port=$NGINX_PORT
        pids=$N_WORKERS
        NGINX_WORKERS=$(wc -w <<<"$N_WORKERS")
    fi
    local stop=$WORK/stop bound=$((LEAD_S + SECONDS_S + SETTLE_S + 30))
    rm -f "$stop"
    python3 "$SIEGE" technician --port $port --source $TECH_ADDR --every $TECH_EVERY_S \
        --timeout $TECH_TIMEOUT_S --log "$label.tech" --stop "$stop" --max $bound &
    local tech=$!
    PIDS+=("$tech")
    # shellcheck disable=SC2086 # one argument per process
    python3 "$SIEGE" watch --log "$label.watch" --stop "$stop" --max $bound $pids &
    local watcher=$!
    PIDS+=("$watcher")
    sleep $LEAD_S
    python3 "$SIEGE" attack "$kind" --port $port --addrs "$addrs" --count "$CONNS" \
        --seconds "$SECONDS_S" --trickle "$TRICKLE_S" --status "$label.attack" ||
        echo "siege: the attack client failed" >&2
    sleep "$SETTLE_S"
    touch "$stop"
    wait $watcher || true
    untrack_pid $watcher
    wait $tech || true
    untrack_pid $tech
    if [ "$target" = brindletd ]; then
        kill -0 "$B_PID" 2>/dev/null || echo "siege: brindletd has gone" >&2
        stop_brindletd
    else
        stop_pid "$N_PID"
    fi
    stop_pid "$A_PID"
}

inside() {
    ns_enter
    settings
    nginx_proxy_conf
    NGINX_WORKERS=0
    local kind addrs target runs=()
    for kind in $KINDS; do
        for addrs in $ADDR_COUNTS; do
            for target in brindletd nginx; do
                siege_run "$kind" "$addrs" "$target"
                runs+=("$kind:$addrs:$target")
            done
        done
    done
    echo
    python3 "$SIEGE" table --dir "$WORK" --cap "$CAP" --conns "$CONNS" --seconds "$SECONDS_S" \
        --settle "$SETTLE_S" --every $TECH_EVERY_S --timeout $TECH_TIMEOUT_S \
        --tech-source $TECH_ADDR --nginx-workers "$NGINX_WORKERS" "${runs[@]}"
    # What the servers said about it, each line once with its count.
    local lines
    lines=$(grep -v ' role=' "$WORK/brindletd.log" 2>/dev/null | sed 's/[0-9][0-9]*/N/g' |
        sort | uniq -c | sort -rn | head -n 10 || true)
    if [ -n "$lines" ]; then
        echo
        echo "brindletd log (numbers as N; count, line):"
        echo "$lines"
    fi
    lines=$(sed -E 's/^[0-9/: ]+\[([a-z]+)\] [0-9#]+: (\*[0-9]+ )?/[\1] /; s/, client: .*//' \
        "$WORK/proxy/error.log" 2>/dev/null | sort | uniq -c | sort -rn | head -n 10 || true)
    if [ -n "$lines" ]; then
        echo
        echo "nginx error log (count, line):"
        echo "$lines"
    fi
}

if [ "${1:-}" = "--in-namespace" ]; then
    inside
else
    outside "$@"
fi
