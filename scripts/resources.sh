#!/bin/bash
# Resource check of the shipped (Release) brindletd: how it holds up
# under many connections and under a memory limit. Run in a private
# network and mount namespace, loopback only; prints a short table of
# figures. Like scripts/bench.sh it is a report, not a test: it exits 0
# once every step has been made, whatever the figures.
#
#   1. Under the connection cap (BRINDLET_MAX_CONNECTIONS unset, so its
#      default): 1,000 idle keep-alive connections (each asked GET / once),
#      then, once those have closed, 1,000 slow-header connections (the
#      start of a request head, then one more byte every 3 s, never
#      finished). With each group open: whether a fresh GET / is answered
#      at once, VmRSS and threads of the daemon; for the slow group, when
#      the daemon cuts them off (watched for 45 s, past a 30 s deadline
#      for a whole head) and what it answered first.
#   2. Over the cap: 5,000 connections started over 3 s with
#      BRINDLET_MAX_CONNECTIONS=1024, each asking GET / and holding its
#      answer: how many are served, queued (connected but unanswered),
#      still connecting (the listen queue full) or refused; VmRSS,
#      VmHWM and threads; a fresh GET / meanwhile. Then the served ones
#      close, and every later one closes as soon as it is answered: how
#      many more are served within 30 s. Finally all close: VmRSS,
#      threads and a fresh GET /.
#   3. A memory-limited start: the daemon under `prlimit --as=256 MiB`
#      (address space), an application (python3 -m http.server) answering
#      150 MB through the proxy; whether the download came through, and
#      whether the daemon still answers GET / and a small proxied answer
#      afterwards.
#
#   sudo scripts/resources.sh [build-dir]    # default build/bench
#
# Needs root (namespaces) and installs what is missing with apt-get:
# cmake, g++, gcc, make, iproute2, curl, procps, util-linux (prlimit),
# python3. Takes about two minutes after the build and stops by itself.
set -euo pipefail

IDLE=1000
SLOW=1000
SLOW_BYTE_S=3
SLOW_WATCH_S=45
FLOOD=5000
FLOOD_CAP=1024
FLOOD_RAMP_S=3
FLOOD_SETTLE_S=10
FLOOD_DRAIN_S=45
AS_LIMIT_MIB=256
BIG_MB=150
FRESH_WAIT_S=5
SETTLE_S=2
APP_PORT=8090
WORK=/run/resources
BENCH_NAME=resources
HARD_LIMIT_S=240

BENCH_ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$BENCH_ROOT/scripts/bench-common.sh"

outside() {
    cd "$BENCH_ROOT"
    local build=${1:-build/bench}
    [ "$(id -u)" = 0 ] || bench_fail "needs root for the private namespace"
    need_packages cmake g++ gcc make iproute2 curl procps util-linux python3
    build_release "$build"
    timeout -k 10 $HARD_LIMIT_S unshare -n -m -- bash "$BENCH_ROOT/scripts/resources.sh" --in-namespace
}

# fresh_get [URL]: "status in N ms" of one new GET, given up after
# $FRESH_WAIT_S s (status 000 then).
fresh_get() {
    curl -s -o /dev/null --max-time $FRESH_WAIT_S -w '%{http_code} %{time_total}\n' \
        "${1:-http://127.0.0.1/}" | awk '{ printf "%s in %.2f ms", $1, $2 * 1000 }' || true
}

# daemon_figures: "VmRSS KiB, threads N" of the daemon, or "daemon gone".
daemon_figures() {
    if kill -0 "$B_PID" 2>/dev/null; then
        echo "VmRSS $(mem_of VmRSS "$B_PID") KiB, VmHWM $(mem_of VmHWM "$B_PID") KiB, $(mem_of Threads "$B_PID") threads"
    else
        echo "daemon gone"
    fi
}

# The figures table, filled as the steps go.
FIG=()

fig() {
    FIG+=("$(printf '%-44s %s' "$1" "$2")")
}

under_cap() {
    echo "resources: $IDLE idle connections, cap at its default"
    start_brindletd
    fig "idle daemon" "$(daemon_figures)"
    conns_start idle idle --count $IDLE
    conns_until idle 'd["all_started_s"] is not None' 60 || true
    sleep $SETTLE_S
    fig "$IDLE idle: answered and held" "$(conns_get idle held) (refused $(conns_get idle refused))"
    fig "$IDLE idle: fresh GET / (status)" "$(fresh_get)"
    fig "$IDLE idle: daemon" "$(daemon_figures)"
    conns_stop idle
    fig "$IDLE idle: closed by the daemon meanwhile" "$(conns_get idle peer_closed_idle)"
    sleep $SETTLE_S
    fig "$IDLE idle closed: daemon" "$(daemon_figures)"

    echo "resources: $SLOW slow-header connections, watched for $SLOW_WATCH_S s"
    conns_start slow slow --count $SLOW --interval $SLOW_BYTE_S
    conns_until slow 'd["all_started_s"] is not None' 60 || true
    local opened_at
    opened_at=$(conns_get slow all_started_s)
    sleep $SETTLE_S
    fig "$SLOW slow: open" "$(conns_get slow waiting) (refused $(conns_get slow refused))"
    fig "$SLOW slow: fresh GET / (status)" "$(fresh_get)"
    fig "$SLOW slow: daemon" "$(daemon_figures)"
    conns_until slow "d['waiting'] == 0 or d['t'] > ${opened_at:-0} + $SLOW_WATCH_S" \
        $((SLOW_WATCH_S + 10)) || true
    fig "$SLOW slow: cut off within $SLOW_WATCH_S s" "$(conns_get slow cut), still open $(conns_get slow waiting)"
    fig "$SLOW slow: cut off after (min/median/max s)" \
        "$(conns_get slow cut_min_s)/$(conns_get slow cut_median_s)/$(conns_get slow cut_max_s)"
    fig "$SLOW slow: answer before the cut (status: n)" "$(conns_get slow cut_answer)"
    conns_stop slow
    sleep $SETTLE_S
    fig "$SLOW slow closed: daemon" "$(daemon_figures)"
    fig "$SLOW slow closed: fresh GET / (status)" "$(fresh_get)"
    stop_brindletd
}

over_cap() {
    echo "resources: $FLOOD connections over a cap of $FLOOD_CAP"
    start_brindletd BRINDLET_MAX_CONNECTIONS=$FLOOD_CAP
    conns_start flood flood --count $FLOOD --ramp $FLOOD_RAMP_S
    conns_until flood 'd["all_started_s"] is not None' 60 || true
    conns_until flood 'd["connecting"] + d["waiting"] == 0' $FLOOD_SETTLE_S || true
    fig "$FLOOD over cap: served and held" "$(conns_get flood held)"
    fig "$FLOOD over cap: queued (connected, no answer)" "$(conns_get flood waiting)"
    fig "$FLOOD over cap: still connecting" "$(conns_get flood connecting)"
    fig "$FLOOD over cap: refused" "$(conns_get flood refused)"
    fig "$FLOOD over cap: daemon" "$(daemon_figures)"
    fig "$FLOOD over cap: fresh GET / (status)" "$(fresh_get)"
    touch "$WORK/flood.release"
    conns_until flood 'd["released_s"] is not None and d["connecting"] + d["waiting"] == 0' \
        $FLOOD_DRAIN_S || true
    local more released last
    more=$(conns_get flood served_after_release)
    released=$(conns_get flood released_s)
    last=$(conns_get flood last_answer_s)
    if [ "$more" != 0 ] && [ "$more" != - ]; then
        more="$more, the last $(awk -v l="$last" -v r="$released" 'BEGIN { printf "%.1f", l - r }') s after"
    fi
    fig "after the held close: served within ${FLOOD_DRAIN_S} s" "$more"
    fig "after the held close: still waiting" \
        "queued $(conns_get flood waiting), connecting $(conns_get flood connecting), refused $(conns_get flood refused)"
    conns_stop flood
    sleep $SETTLE_S
    fig "all closed: daemon" "$(daemon_figures)"
    fig "all closed: fresh GET / (status)" "$(fresh_get)"
    stop_brindletd
}

memory_limited() {
    echo "resources: memory-limited start, ${BIG_MB} MB answer"
    mkdir -p "$WORK/www/x"
    # Sparse: the tmpfs holds no pages for it.
    truncate -s "${BIG_MB}000000" "$WORK/www/x/big"
    head -c 4096 /dev/urandom >"$WORK/www/x/4k"
    python3 -m http.server $APP_PORT --bind 127.0.0.1 --directory "$WORK/www" \
        >"$WORK/app.log" 2>&1 &
    local app=$!
    PIDS+=("$app")
    wait_up "$app" "http://127.0.0.1:$APP_PORT/x/4k" || bench_fail "application did not start"
    local mark
    mark=$(wc -l <"$WORK/brindletd.log")
    start_brindletd prlimit --as=$((AS_LIMIT_MIB * 1048576))
    fig "limited to $AS_LIMIT_MIB MiB: idle daemon" "$(daemon_figures), VmSize $(mem_of VmSize "$B_PID") KiB"
    local got
    got=$(curl -s -o /dev/null --max-time 60 -w '%{http_code} %{size_download} %{time_total}\n' \
        "http://127.0.0.1/x/big" | awk '{ printf "%s, %d bytes in %.0f ms", $1, $2, $3 * 1000 }' || true)
    fig "limited: ${BIG_MB} MB download (status)" "$got"
    sleep 0.5
    if kill -0 "$B_PID" 2>/dev/null; then
        fig "limited: daemon afterwards" "$(daemon_figures)"
    else
        local st=0
        wait "$B_PID" 2>/dev/null || st=$?
        fig "limited: daemon afterwards" "exited, status $st"
    fi
    fig "limited: GET / afterwards (status)" "$(fresh_get)"
    fig "limited: GET /x/4k afterwards (status)" "$(fresh_get "http://127.0.0.1/x/4k")"
    local line
    while IFS= read -r line; do
        fig "limited: daemon log" "$line"
    done < <(tail -n +$((mark + 1)) "$WORK/brindletd.log" | grep -v ' role=' | tail -n 5)
    stop_brindletd
}

inside() {
    ns_enter
    # Without CAP_SYS_RESOURCE the hard limit is as far as it goes.
    [ "$(ulimit -n)" -gt $((FLOOD + 64)) ] ||
        echo "resources: open files limited to $(ulimit -n); some of the $FLOOD connections will fail for it"
    under_cap
    over_cap
    memory_limited
    echo
    echo "Resource check (brindletd on 127.0.0.1:80; status 000 = no answer within ${FRESH_WAIT_S} s)"
    printf '%s\n' "${FIG[@]}"
}

if [ "${1:-}" = "--in-namespace" ]; then
    inside
else
    outside "$@"
fi
