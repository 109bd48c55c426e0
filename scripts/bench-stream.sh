# Memory and streaming measurements of scripts/bench.sh; sourced inside
# its namespace after scripts/bench-common.sh, not run alone. Each
# function measures one server, named by a label, leaves its figures in
# $WORK and prints nothing; the *_table functions print them side by side.

IDLE_CONNS=1000
IDLE_SETTLE_S=2
DL_MIB=300
DL_SAMPLE_S=0.05
EVENTS=50
EVENT_MS=100
EVENTS_WAIT_S=20

# ------------------------------------------- idle keep-alive connections

# idle_conns LABEL PORT PID...: VmRSS of the PIDs before, with
# $IDLE_CONNS connections that each asked GET / once and stay open, and
# $IDLE_SETTLE_S after they closed; threads while they are open. Leaves
# "before with after threads served" in $WORK/idle.LABEL.
idle_conns() {
    local label=$1 port=$2
    shift 2
    local before with after threads served
    sleep "$IDLE_SETTLE_S"
    before=$(mem_of VmRSS "$@")
    conns_start "idle-$label" idle --port "$port" --count $IDLE_CONNS
    conns_until "idle-$label" 'd["all_started_s"] is not None' 60 || true
    sleep "$IDLE_SETTLE_S"
    with=$(mem_of VmRSS "$@")
    threads=$(mem_of Threads "$@")
    served=$(conns_get "idle-$label" held)
    conns_stop "idle-$label"
    sleep "$IDLE_SETTLE_S"
    after=$(mem_of VmRSS "$@")
    echo "$before $with $after $threads ${served:-0}" >"$WORK/idle.$label"
}

# idle_table NAME=LABEL...
idle_table() {
    echo "Idle keep-alive connections: $IDLE_CONNS, each asked GET / once and stays open (VmRSS in KiB;"
    echo "after = ${IDLE_SETTLE_S} s after all of them closed; per conn = (with - before) / held open)"
    printf "%-34s %6s %9s %9s %9s %9s %8s\n" server held before with "per conn" after threads
    local pair name label before with after threads served
    for pair in "$@"; do
        name=${pair%%=*}
        label=${pair#*=}
        read -r before with after threads served <"$WORK/idle.$label"
        awk -v n="$name" -v b="$before" -v w="$with" -v a="$after" -v t="$threads" -v s="$served" 'BEGIN {
            printf "%-34s %6d %9d %9d %9.1f %9d %8d\n", n, s, b, w, (s > 0 ? (w - b) / s : 0), a, t }'
    done
}

# ------------------------------------------------------ large download

# download_file DIR: a $DL_MIB MiB file for the application to serve;
# sparse, so the tmpfs holds no pages for it.
download_file() {
    truncate -s "${DL_MIB}M" "$1/${DL_MIB}m"
}

# download LABEL URL PID...: one GET of the large file with curl: status,
# bytes, time to first byte, total time; the highest VmRSS of the PIDs
# sampled every $DL_SAMPLE_S s, and their VmHWM afterwards (the servers
# are fresh, so that is this download's peak). Leaves "idle status bytes
# ttfb total peak hwm" in $WORK/dl.LABEL.
download() {
    local label=$1 url=$2
    shift 2
    local idle peak now hwm
    idle=$(mem_of VmRSS "$@")
    peak=$idle
    curl -s -o /dev/null --max-time 120 \
        -w '%{http_code} %{size_download} %{time_starttransfer} %{time_total}\n' \
        "$url" >"$WORK/dl.$label.curl" &
    local c=$!
    while kill -0 $c 2>/dev/null; do
        now=$(mem_of VmRSS "$@")
        [ "$now" -gt "$peak" ] && peak=$now
        sleep $DL_SAMPLE_S
    done
    wait $c || true
    hwm=$(mem_of VmHWM "$@")
    local fields
    fields=$(cat "$WORK/dl.$label.curl")
    echo "$idle ${fields:-000 0 0 0} $peak $hwm" >"$WORK/dl.$label"
}

# download_table NAME=LABEL...
download_table() {
    echo "One ${DL_MIB} MiB download through the proxy (curl; first byte and total in ms;"
    echo "VmRSS in KiB: idle before, highest sampled every ${DL_SAMPLE_S} s, VmHWM afterwards)"
    printf "%-34s %6s %11s %9s %9s %9s %9s %9s\n" server status bytes "1st byte" total \
        idle peak hwm
    local pair name label idle status bytes ttfb total peak hwm
    for pair in "$@"; do
        name=${pair%%=*}
        label=${pair#*=}
        read -r idle status bytes ttfb total peak hwm <"$WORK/dl.$label"
        awk -v n="$name" -v s="$status" -v b="$bytes" -v f="$ttfb" -v t="$total" -v i="$idle" \
            -v p="$peak" -v h="$hwm" 'BEGIN {
            printf "%-34s %6s %11s %9.1f %9.1f %9d %9d %9d\n", n, s, b, f * 1000, t * 1000, i, p, h }'
    done
}

# --------------------------------------------------- server-sent events

# events_app PORT: the event application (bench/events.py) as our child;
# sets E_PID.
events_app() {
    python3 "$BENCH_ROOT/bench/events.py" serve "$1" $EVENTS $EVENT_MS &
    E_PID=$!
    PIDS+=("$E_PID")
    wait_up "$E_PID" "http://127.0.0.1:$1/healthz" || bench_fail "event application did not start"
}

# events_watch LABEL PORT: one stream of $EVENTS events read through PORT;
# leaves the client's line in $WORK/ev.LABEL.
events_watch() {
    python3 "$BENCH_ROOT/bench/events.py" watch "$2" $EVENTS $EVENTS_WAIT_S >"$WORK/ev.$1" ||
        echo "events=0 median_ms=- max_ms=- first_ms=-" >"$WORK/ev.$1"
}

# events_table NAME=LABEL...
events_table() {
    echo "Server-sent events: $EVENTS events, one every $EVENT_MS ms, each carrying its send time"
    echo "(latency = arrival - send, in ms; first = request to first event)"
    printf "%-34s %7s %10s %10s %10s\n" path events median max first
    local pair name label line
    for pair in "$@"; do
        name=${pair%%=*}
        label=${pair#*=}
        line=$(cat "$WORK/ev.$label")
        echo "$line" | awk -v n="$name" '{
            for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
            printf "%-34s %7s %10s %10s %10s\n", n, f["events"], f["median_ms"], f["max_ms"], f["first_ms"] }'
    done
}
