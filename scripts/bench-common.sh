# Helpers shared by the measuring commands (scripts/bench.sh,
# scripts/resources.sh, scripts/siege.sh); sourced, not run. Each command
# re-runs itself inside a private network and mount namespace, where every
# server listens on loopback only and writes its run-time files to a tmpfs
# on /run that no one else sees.

bench_fail() {
    echo "${BENCH_NAME:-bench}: $*" >&2
    exit 1
}

# need_packages PKG...: installs the missing ones with apt-get.
need_packages() {
    local missing="" p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    export DEBIAN_FRONTEND=noninteractive
    # A package that ships a service (a web server) would start it on the
    # machine's own port 80 when installed; a policy that denies service
    # starts keeps it down. One that the machine already has is left as it is.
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
}

# build_release BUILD-DIR: the shipped configuration of the daemon and the
# minimal responder beside it; sets BENCH_BIN and MINIMAL_BIN.
build_release() {
    local build=$1
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRINDLET_TESTS=OFF >/dev/null
    cmake --build "$build" -j"${JOBS:-2}" >/dev/null
    BENCH_BIN=$(cd "$build" && pwd)/brindletd
    [ -x "$BENCH_BIN" ] || bench_fail "no daemon at $BENCH_BIN"
    MINIMAL_BIN=$(cd "$build" && pwd)/minimal
    cc -O2 -Wall -Wextra -Werror -pthread -o "$MINIMAL_BIN" bench/minimal.c ||
        bench_fail "bench/minimal.c does not build"
    export BENCH_BIN MINIMAL_BIN
}

# ns_enter: called first inside the namespace.
ns_enter() {
    trap bench_cleanup EXIT
    trap 'exit 1' INT TERM
    mount --make-rprivate /
    mount -t tmpfs bench-run /run
    ip link set lo up
    # Thousands of held connections need as many descriptors on each side.
    ulimit -n "$(ulimit -Hn)"
    mkdir -p "$WORK/config"
}

PIDS=()

bench_cleanup() {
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

# start_brindletd [VAR=VALUE...] [WRAPPER...]: the daemon on port 80 as our
# child (a wrapper such as "prlimit --as=N" execs it, so B_PID is the
# daemon); its standard error goes to $WORK/brindletd.log. Every load
# comes from the one loopback address, so its per-client share is lifted.
start_brindletd() {
    env BRINDLET_CONFIG_DIR="$WORK/config" BRINDLET_PLATE_DEV="$WORK/no-plate" \
        BRINDLET_UNIT_NAME=bench-unit BRINDLET_MAX_CONNECTIONS_PER_CLIENT=1000000 \
        "$@" "$BENCH_BIN" 2>>"$WORK/brindletd.log" &
    B_PID=$!
    PIDS+=("$B_PID")
    wait_up "$B_PID" "http://127.0.0.1/" || { cat "$WORK/brindletd.log" >&2; bench_fail "brindletd did not start"; }
}

# untrack_pid PID: a child that has been waited for leaves PIDS, so that
# the clean-up at exit never signals a number the system has handed on.
untrack_pid() {
    local keep=() p
    for p in "${PIDS[@]}"; do
        [ "$p" = "$1" ] || keep+=("$p")
    done
    PIDS=("${keep[@]}")
}

stop_pid() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    untrack_pid "$1"
}

stop_brindletd() {
    stop_pid "$B_PID"
}

# start_minimal PORT: the minimal responder as our child; sets M_PID.
start_minimal() {
    "$MINIMAL_BIN" "$1" &
    M_PID=$!
    PIDS+=("$M_PID")
    wait_up "$M_PID" "http://127.0.0.1:$1/" || bench_fail "minimal responder did not start"
}

# A /proc status figure summed over a set of processes: VmRSS or VmHWM
# (KiB), or Threads.
mem_of() {
    local field=$1 total=0 p v
    shift
    for p in "$@"; do
        v=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$p/status" 2>/dev/null || true)
        total=$((total + ${v:-0}))
    done
    echo $total
}

# --------------------------------------------------------------- nginx

# nginx_conf NAME SERVER-BLOCKS [WORKERS [CONNECTIONS]]: a complete
# configuration whose every runtime file lives under $WORK/NAME.
nginx_conf() {
    local d=$WORK/$1
    mkdir -p "$d"
    cat >"$d/nginx.conf" <<EOF
worker_processes ${3:-auto};
pid $d/nginx.pid;
lock_file $d/nginx.lock;
error_log $d/error.log warn;
events { worker_connections ${4:-1024}; }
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

# start_nginx NAME URL: runs it in the foreground as our child, sets N_PID
# and N_WORKERS.
start_nginx() {
    local d=$WORK/$1
    nginx -p "$d" -c "$d/nginx.conf" -e "$d/error.log" -g 'daemon off;' 2>>"$d/error.log" &
    N_PID=$!
    PIDS+=("$N_PID")
    wait_up "$N_PID" "$2" || { cat "$d/error.log" >&2; bench_fail "nginx $1 did not start"; }
    N_WORKERS=$(pgrep -P "$N_PID" | tr '\n' ' ')
}

# ---------------------------------------------------- held connections

# conns_start NAME MODE ARGS...: bench/conns.py in the background; its
# status, release and stop files are $WORK/NAME.{status,release,stop}.
conns_start() {
    local name=$1
    shift
    rm -f "$WORK/$name".*
    python3 "$BENCH_ROOT/bench/conns.py" "$@" --status "$WORK/$name.status" \
        --release "$WORK/$name.release" --stop "$WORK/$name.stop" &
    C_PID=$!
    PIDS+=("$C_PID")
}

# conns_get NAME KEY: one field of the latest status: "-" when it has no
# value (yet); a table of counts as "what: n, ..." or 0 when empty.
conns_get() {
    python3 - "$WORK/$1.status" "$2" <<'EOF' 2>/dev/null || echo -
import json, sys
v = json.load(open(sys.argv[1])).get(sys.argv[2])
if isinstance(v, dict):
    v = ", ".join("%s: %d" % kv for kv in sorted(v.items())) or 0
print("-" if v is None else v)
EOF
}

# conns_until NAME PYTHON-CONDITION SECONDS: waits until the condition on
# the status d holds; 0 when it did, 1 when the time ran out.
conns_until() {
    python3 - "$WORK/$1.status" "$2" "$3" <<'EOF'
import json, sys, time
end = time.monotonic() + float(sys.argv[3])
while time.monotonic() < end:
    try:
        d = json.load(open(sys.argv[1]))
        if eval(sys.argv[2], {}, {"d": d}):
            sys.exit(0)
    except (OSError, ValueError):
        pass
    time.sleep(0.2)
sys.exit(1)
EOF
}

# conns_stop NAME: closes everything and waits for the last status.
conns_stop() {
    touch "$WORK/$1.stop"
    wait "$C_PID" 2>/dev/null || true
}
