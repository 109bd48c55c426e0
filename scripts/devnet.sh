#!/bin/bash
# A simulated machine network on one PC, built entirely inside network
# namespaces of its own: a switch, units running brindletd with an
# application behind their front door, unit 1 also the network's DHCP
# router, and a technician's namespace to look at it all from.
# Run as root. `scripts/devnet.sh --help` tells the commands.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SELF="$ROOT/scripts/devnet.sh"
# Each checkout has a run folder of its own, so one checkout's `down`
# never ends another's network.
RUN=${DEVNET_DIR:-/tmp/brindlet-devnet-$(printf %s "$ROOT" | sha1sum | cut -c1-8)}
BIN=${BRINDLETD_BIN:-$ROOT/build/release/brindletd}
PFX=${DEVNET_PREFIX:-bdn-}     # every namespace this script makes starts so
# A network that is up keeps the prefix it was made with.
[ -z "${DEVNET_PREFIX:-}" ] && [ -f "$RUN/prefix" ] && PFX=$(cat "$RUN/prefix")
# Which run folder holds the network of each prefix, so that `up` can
# say whose names are taken.
OWNERS=/tmp/brindlet-devnet-owners
SW=${PFX}sw
TECH=${PFX}tech
ROUTER_IP=192.168.128.1
TECH_IP=192.168.128.50         # below the DHCP pool (.100-.199)
MAX_UNITS=250
APP_PORT=8090
# The units' DHCP client keeps asking, as the clients of real systems do:
# 6 discovers 3 s apart, a 2 s pause, and again, never giving up; a
# request is sent 3 times (busybox's fixed count), so 3 s apart it waits
# 9 s for its answer. When many units start together the DHCP server can
# be busy for 15 s before it answers anyone (see "DHCP on the simulated
# network" in README.md).
UDHCPC_ARGS=${DEVNET_UDHCPC_ARGS:--t 6 -T 3 -A 2}

usage() {
    cat <<EOF
usage: scripts/devnet.sh COMMAND

  up N            build a network of N units (1..$MAX_UNITS) and wait for their addresses
  add [M]         add M more units (default 1) to a network that is up
  status          list the units: name, MAC, namespace, address, brindletd and application state
  app K [CMD...]  run CMD as unit K's application instead of what runs there now
                  (without CMD: the example application again)
  exec K|tech CMD...   run CMD inside unit K's namespaces, or the technician's
  down            stop everything and remove every namespace and the run folder
  --help          this text

What gets built (names start with "$PFX"):
  $SW          a Linux bridge, the machine network's switch
  ${PFX}u1         unit 1: brindletd as front door and as DHCP router (real dnsmasq,
                   router site on $ROUTER_IP); its router namespace exists only
                   inside the unit's own mount namespace
  ${PFX}u2..uN     the other units: brindletd front door on port 80, the application
                   on 127.0.0.1:$APP_PORT, a DHCP client that keeps retrying
  $TECH        the technician's namespace at $TECH_IP; for example
                   ip netns exec $TECH curl http://$ROUTER_IP/

Each unit has a name (unit001, unit002, ...) as its host name, in a UTS
namespace of its own, and a MAC address on its interface lbnet; brindletd
takes both from there, as on a unit without an identity plate.

Environment:
  DEVNET_DIR          run folder (pids, logs, configuration), default one per checkout:
                      /tmp/brindlet-devnet-<8 hex digits of the checkout's path>
  DEVNET_PREFIX       start of every namespace name, default bdn- (another prefix lets a
                      second network run beside the first)
  DEVNET_FRONT_ENV    settings for every unit's front door, one NAME=value a line, for
                      example DEVNET_FRONT_ENV="BRINDLET_APP_METHODS=PUT DELETE OPTIONS"
  DEVNET_FRONT_ENV_K  the same for unit K alone (after the common ones)
  BRINDLETD_BIN       daemon to run, default build/release/brindletd (built when missing)
  DEVNET_APP_K        command line of unit K's application, for example
                      DEVNET_APP_2="python3 myapp.py" scripts/devnet.sh up 3
  DEVNET_LEASE_WAIT   seconds up/add wait for the units' addresses, default 30 + 1 per unit
  DEVNET_UDHCPC_ARGS  the DHCP client's retry options, default "$UDHCPC_ARGS"
EOF
}

die() {
    echo "devnet: $*" >&2
    case "${CMD:-}" in up | add) is_up && echo "devnet: scripts/devnet.sh down removes what was built" >&2 ;; esac
    exit 1
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

unit_name() { printf 'unit%03d' "$1"; }
unit_mac() { printf '02:bd:00:00:%02x:%02x' $(($1 >> 8)) $(($1 & 255)); }
unit_ns() { echo "${PFX}u$1"; }
unit_dir() { echo "$RUN/u$1"; }
unit_count() { cat "$RUN/units" 2>/dev/null || echo 0; }
is_up() { [ -f "$RUN/.devnet" ]; }

# Namespaces are made through here: each is noted in the run folder, and
# `down` removes only what is noted there.
note_ns() { printf '%s\n' "$@" >>"$RUN/namespaces"; }

# Refuses when any of the names is taken, naming the network that holds it.
names_free() {
    local ns owner=""
    [ -f "$OWNERS/$PFX" ] && owner=$(cat "$OWNERS/$PFX")
    for ns in "$@"; do
        if [ -e "/run/netns/$ns" ]; then
            die "the namespace $ns is taken${owner:+ by the network in $owner}; end that one" \
                "(DEVNET_DIR=${owner:-its run folder} scripts/devnet.sh down) or choose other names" \
                "(DEVNET_PREFIX=bdn2- ...)"
        fi
    done
}

# The front door's settings of unit K from DEVNET_FRONT_ENV and
# DEVNET_FRONT_ENV_K, one NAME=value a line, kept in its folder.
save_front_env() {
    local k=$1 var="DEVNET_FRONT_ENV_$1" line
    : >"$(unit_dir "$k")/front.env"
    while IFS= read -r line; do
        [ -z "$line" ] && continue
        [[ $line =~ ^[A-Z][A-Z0-9_]*= ]] || die "DEVNET_FRONT_ENV: '$line' is not NAME=value"
        printf '%s\n' "$line" >>"$(unit_dir "$k")/front.env"
    done <<<"${DEVNET_FRONT_ENV:-}
${!var:-}"
}

# A pid file names a process only while that process lives.
alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }
pid_of() { cat "$1" 2>/dev/null || true; }

# Runs in the unit's namespaces (network, UTS, mount) with loopback only.
in_unit() {
    local k=$1; shift
    local h
    h=$(pid_of "$(unit_dir "$k")/holder.pid")
    alive "$h" || return 1
    nsenter -t "$h" -n -u -m --wd="${DEVNET_CWD:-/}" "$@"
}

need_root_and_tools() {
    [ "$(id -u)" = 0 ] || die "run as root (namespaces, bridges)"
    local t
    for t in ip dnsmasq busybox python3 unshare nsenter setsid curl; do
        command -v "$t" >/dev/null || die "$t is missing; bash scripts/setup.sh --test installs it"
    done
}

build_if_missing() {
    [ -x "$BIN" ] && return 0
    [ -z "${BRINDLETD_BIN:-}" ] || die "BRINDLETD_BIN=$BIN is not an executable"
    echo "devnet: building $BIN"
    cmake -S "$ROOT" -B "$ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DBRINDLET_TESTS=OFF >/dev/null
    cmake --build "$ROOT/build/release" -j2 >/dev/null
}

# The DHCP client's hook puts the leased address on the interface and
# nothing else (the stock hook would rewrite the machine's resolver file).
# The router runs the real dnsmasq with the daemon's own arguments; the
# wrapper only sends dnsmasq's log to a file of the run folder, as the
# units have no system log.
write_tools() {
    cat >"$RUN/dnsmasq" <<EOF
#!/bin/sh
exec dnsmasq "\$@" --log-facility=$(unit_dir 1)/dnsmasq.log
EOF
    chmod 755 "$RUN/dnsmasq"
    cat >"$RUN/udhcpc.script" <<'EOF'
#!/bin/sh
echo "udhcpc.script: $1 ${ip:-} at $(cut -d' ' -f1 /proc/uptime)" >&2
case "$1" in
deconfig)
    ip -4 addr flush dev "$interface"
    ip link set "$interface" up
    rm -f "$DEVNET_ADDR_FILE"
    ;;
bound|renew)
    ip -4 addr flush dev "$interface"
    ip addr add "$ip/${mask:-24}" dev "$interface"
    echo "$ip" >"$DEVNET_ADDR_FILE"
    ;;
esac
exit 0
EOF
    chmod 755 "$RUN/udhcpc.script"
}

# Switch and technician: one bridge, one static address outside the pool.
make_switch() {
    note_ns "$SW" "$TECH"
    ip netns add "$SW"
    ip netns add "$TECH"
    ip netns exec "$SW" bash "$SELF" _quiet
    ip netns exec "$TECH" bash "$SELF" _quiet
    ip -n "$SW" link set lo up
    ip -n "$SW" link add br0 type bridge stp_state 0
    ip -n "$SW" link set br0 up
    ip -n "$TECH" link set lo up
    ip -n "$SW" link add tech type veth peer name eth0 address 02:bd:ff:00:00:50 netns "$TECH"
    ip -n "$SW" link set tech master br0 up
    ip -n "$TECH" link set eth0 up
    ip -n "$TECH" addr add "$TECH_IP/24" dev eth0
}

# No IPv6 on the simulated network: a hundred units' router solicitations
# and multicast reports would only be noise on the switch.
quiet_ipv6() {
    local c
    for c in all default; do
        echo 1 >"/proc/sys/net/ipv6/conf/$c/disable_ipv6" 2>/dev/null || true
    done
}

# The namespaces and cables of units FROM..TO, in two runs of `ip`: with
# a hundred units, one command each would take a minute on a busy
# machine. Each unit's holder configures the inside itself (unit_net).
# Unit 1 is the router unit: its cable ends in ethernet0, the parent of
# the router's macvlan device.
make_units() {
    local from=$1 to=$2 k d dev mac
    for k in $(seq "$from" "$to"); do
        d=$(unit_dir "$k")
        mkdir -p "$d/config"
        unit_name "$k" >"$d/name"
        unit_mac "$k" >"$d/mac"
        save_front_env "$k"
        note_ns "$(unit_ns "$k")"
    done
    [ "$from" = 1 ] && printf '{\n  "dhcp_server_enabled": true\n}\n' >"$(unit_dir 1)/config/netconfig.json"
    for k in $(seq "$from" "$to"); do
        echo "netns add $(unit_ns "$k")"
    done | ip -b -
    for k in $(seq "$from" "$to"); do
        dev=lbnet mac=$(unit_mac "$k")
        [ "$k" = 1 ] && dev=ethernet0 mac=02:bd:01:00:00:01
        echo "link add p$k type veth peer name $dev address $mac netns $(unit_ns "$k")"
        echo "link set p$k master br0 up"
    done | ip -n "$SW" -b -
}

# Inside unit K, run by its holder. The router unit's own interface lbnet
# is a second macvlan device on ethernet0, as on a unit whose front door
# and router share one port.
unit_net() {
    quiet_ipv6
    ip link set lo up
    if [ "$1" = 1 ]; then
        ip link set ethernet0 up
        ip link add lbnet link ethernet0 address "$(unit_mac 1)" type macvlan mode bridge
    fi
    ip link set lbnet up
}

start_unit() {
    local k=$1 ns d
    ns=$(unit_ns "$k")
    d=$(unit_dir "$k")
    # The holder gives the unit its own host name and /run (so the router
    # unit's `ip netns` namespace never shows in the machine's /run/netns)
    # and then stays, so that later commands can join the unit.
    setsid ip netns exec "$ns" \
        unshare --uts --mount --propagation private --fork bash "$SELF" _unit "$k" \
        </dev/null >"$d/unit.log" 2>&1 &
}

wait_file() {
    local f=$1 i
    for i in $(seq 100); do
        [ -s "$f" ] && return 0
        sleep 0.1
    done
    return 1
}

# The router unit first: its DHCP server is listening before any other
# unit asks (see "DHCP on the simulated network" in README.md).
wait_dhcp_serving() {
    local d h i
    d=$(unit_dir 1)
    wait_file "$d/holder.pid" || die "unit 1 did not start; see $d/unit.log"
    for i in $(seq 200); do
        if [ -n "$(dnsmasq_pid)" ]; then
            h=$(pid_of "$d/router.pid")
            if nsenter -t "$h" -n cat /proc/net/udp 2>/dev/null | awk '$2 ~ /:0043$/ { f = 1 } END { exit !f }'; then
                return 0
            fi
        fi
        sleep 0.1
    done
    die "the router's DHCP server did not start; see $d/router.log"
}

# The DHCP server is the router daemon's child.
dnsmasq_pid() {
    local r c
    r=$(pid_of "$(unit_dir 1)/router.pid")
    alive "$r" || return 0
    for c in $(cat /proc/"$r"/task/*/children 2>/dev/null); do
        [ "$(cat /proc/"$c"/comm 2>/dev/null)" = dnsmasq ] && echo "$c"
    done
    return 0
}

# Waits until units FROM..TO have an address on their interface (the
# client's hook notes it); prints the time taken and names those still
# without one when the wait is over. A lease in the router's file is not
# enough: the client may have given up on that answer just before it came.
wait_leases() {
    local from=$1 to=$2 t0=$3 limit=$4 k missing
    local -A seen=()
    while :; do
        missing=0
        for k in $(seq "$from" "$to"); do
            [ -n "${seen[$k]:-}" ] && continue
            if [ -s "$(unit_dir "$k")/address" ]; then
                seen[$k]=$(elapsed "$t0" "$(now)")
            else
                missing=$((missing + 1))
            fi
        done
        [ "$missing" = 0 ] && break
        [ "$(elapsed "$t0" "$(now)" | cut -d. -f1)" -ge "$limit" ] && break
        sleep 0.2
    done
    local n=$((to - from + 1)) last=0
    for k in "${!seen[@]}"; do
        last=$(awk -v a="$last" -v b="${seen[$k]}" 'BEGIN { print (b > a ? b : a) }')
    done
    if [ "$missing" = "$n" ]; then
        echo "devnet: none of $n units has an address"
    else
        echo "devnet: $((n - missing)) of $n units have an address; the last had it ${last} s after the units started"
    fi
    [ "$missing" = 0 ] && return 0
    for k in $(seq "$from" "$to"); do
        [ -n "${seen[$k]:-}" ] && continue
        echo "devnet: $(unit_name "$k") ($(unit_ns "$k")) has no address after ${limit} s; see $(unit_dir "$k")/dhcp.log"
    done
    return 1
}

cmd_up() {
    local n=${1:-}
    [[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le "$MAX_UNITS" ] || die "up needs a unit count 1..$MAX_UNITS"
    need_root_and_tools
    is_up && die "a network is already up in $RUN; run: scripts/devnet.sh down"
    # Each unit mounts a /run of its own, which would hide a folder there.
    case "$RUN/" in /run/* | /var/run/*) die "DEVNET_DIR must not be under /run" ;; esac
    [[ $PFX =~ ^[a-z][a-z0-9]{0,5}-$ ]] || die "DEVNET_PREFIX must be a few lower-case letters or digits and a dash"
    local k names=("$SW" "$TECH")
    for k in $(seq "$n"); do
        names+=("$(unit_ns "$k")")
    done
    names_free "${names[@]}"
    build_if_missing
    mkdir -p "$RUN" "$OWNERS"
    touch "$RUN/.devnet"
    echo "$RUN" >"$OWNERS/$PFX"
    echo "$PFX" >"$RUN/prefix"
    echo "$PWD" >"$RUN/cwd"
    echo 0 >"$RUN/units"
    # The interpreter itself: a version manager's wrapper on PATH would
    # cost a hundred units seconds of start-up.
    python3 -c 'import sys; print(sys.executable)' >"$RUN/python"
    write_tools
    make_switch
    echo "devnet: switch $SW, technician $TECH at $TECH_IP"
    add_units "$n"
}

cmd_add() {
    local m=${1:-1}
    [[ $m =~ ^[0-9]+$ ]] && [ "$m" -ge 1 ] || die "add needs a count"
    need_root_and_tools
    is_up || die "no network is up; run: scripts/devnet.sh up N"
    add_units "$m"
}

add_units() {
    local m=$1 first to plain k t0 rc=0
    first=$(($(unit_count) + 1))
    to=$((first + m - 1))
    [ "$to" -le "$MAX_UNITS" ] || die "at most $MAX_UNITS units"
    if [ "$first" -gt 1 ]; then
        for k in $(seq "$first" "$to"); do
            names_free "$(unit_ns "$k")"
        done
    fi
    t0=$(now)
    make_units "$first" "$to"
    echo "$to" >"$RUN/units"
    echo "devnet: $m unit namespaces and cables made in $(elapsed "$t0" "$(now)") s"
    plain=$first
    if [ "$first" = 1 ]; then
        t0=$(now)
        start_unit 1
        wait_dhcp_serving
        echo "devnet: router unit $(unit_name 1) up, DHCP serving on $ROUTER_IP after $(elapsed "$t0" "$(now)") s"
        plain=2
    fi
    t0=$(now)
    for k in $(seq "$plain" "$to"); do
        start_unit "$k"
    done
    wait_leases "$first" "$to" "$t0" "${DEVNET_LEASE_WAIT:-$((30 + to))}" || rc=1
    echo "devnet: look around with: ip netns exec $TECH curl http://$ROUTER_IP/   (or: scripts/devnet.sh status)"
    return $rc
}

# Unit K's life, run by the holder inside the unit's namespaces.
unit_main() {
    local k=$1 d name mac
    d=$(unit_dir "$k")
    name=$(cat "$d/name")
    mac=$(cat "$d/mac")
    mount -t tmpfs -o mode=0755 devnet-run /run
    echo "$name" >/proc/sys/kernel/hostname
    unit_net "$k"
    echo $$ >"$d/holder.pid"
    cut -d' ' -f5 /proc/$$/stat >"$d/holder.pgid"
    local front_env=(BRINDLET_CONFIG_DIR="$d/config" BRINDLET_PLATE_DEV="$RUN/no-plate"
        BRINDLET_UNIT_NAME= BRINDLET_UNIT_MAC=) own=() line
    # The settings given for the units' front doors come last, so they win.
    while IFS= read -r line; do
        own+=("$line")
    done <"$d/front.env"
    if [ "$k" = 1 ]; then
        # The router's device is eth0 inside its namespace, so the unit's
        # MAC cannot come from the router's own interface: it is given
        # here, as an identity plate would.
        env "${front_env[@]}" BRINDLET_ROLE=router BRINDLET_PARENT_IFACE=ethernet0 BRINDLET_IFACE= \
            BRINDLET_UNIT_MAC="$mac" BRINDLET_DNSMASQ="$RUN/dnsmasq" "$BIN" \
            </dev/null >"$d/router.log" 2>&1 &
        echo $! >"$d/router.pid"
    fi
    start_app "$k" "$(app_cmd "$k")"
    env "${front_env[@]}" BRINDLET_ROLE=frontdoor BRINDLET_IFACE=lbnet "${own[@]}" "$BIN" \
        </dev/null >"$d/front.log" 2>&1 &
    echo $! >"$d/front.pid"
    # shellcheck disable=SC2086
    DEVNET_ADDR_FILE="$d/address" busybox udhcpc -f -i lbnet -x hostname:"$name" -s "$RUN/udhcpc.script" $UDHCPC_ARGS \
        </dev/null >"$d/dhcp.log" 2>&1 &
    echo $! >"$d/dhcp.pid"
    sleep infinity &
    wait
}

example_app() { echo "exec $(cat "$RUN/python") $ROOT/examples/app.py --port $APP_PORT"; }

app_cmd() {
    local var="DEVNET_APP_$1"
    if [ -n "${!var:-}" ]; then echo "${!var}"; else example_app; fi
}

# The application runs in a session of its own, so that replacing it
# ends everything it started and nothing else.
start_app() {
    local k=$1 cmd=$2 d
    d=$(unit_dir "$k")
    echo "$cmd" >"$d/app.cmd"
    (cd "$(cat "$RUN/cwd")" && exec setsid sh -c "$cmd") </dev/null >>"$d/app.log" 2>&1 &
    echo $! >"$d/app.pgid"
}

stop_app() {
    local g
    g=$(pid_of "$(unit_dir "$1")/app.pgid")
    [ -n "$g" ] || return 0
    kill -TERM -- "-$g" 2>/dev/null || true
    for _ in $(seq 30); do
        kill -0 -- "-$g" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL -- "-$g" 2>/dev/null || true
}

cmd_app() {
    local k=${1:-}
    [[ $k =~ ^[0-9]+$ ]] && [ "$k" -ge 1 ] && [ "$k" -le "$(unit_count)" ] || die "app needs a unit number 1..$(unit_count)"
    shift
    local cmd
    if [ $# = 0 ]; then
        cmd=$(example_app)
    else
        cmd="exec$(printf ' %q' "$@")"
    fi
    stop_app "$k"
    echo "$PWD" >"$RUN/cwd"
    DEVNET_CWD=$PWD in_unit "$k" bash "$SELF" _app "$k" "$cmd" || die "unit $k is not running"
    echo "devnet: $(unit_name "$k") runs: $cmd   (log: $(unit_dir "$k")/app.log)"
}

cmd_exec() {
    local who=${1:-}
    shift || true
    [ $# -gt 0 ] || die "exec needs a unit number or tech, and a command"
    if [ "$who" = tech ]; then
        exec ip netns exec "$TECH" "$@"
    fi
    [[ $who =~ ^[0-9]+$ ]] || die "exec needs a unit number or tech"
    DEVNET_CWD=$PWD in_unit "$who" "$@"
}

cmd_status() {
    is_up || { echo "devnet: no network is up"; return 0; }
    local n k d addr front app r
    n=$(unit_count)
    r=$(pid_of "$(unit_dir 1)/router.pid")
    local site
    site=$(ip netns exec "$TECH" curl -s -m 3 "http://$ROUTER_IP/" | grep -o 'DHCP [a-z ]*serving' || true)
    printf 'router: brindletd %s, site at http://%s/ %s; technician: ip netns exec %s ...\n' \
        "$(alive "$r" && echo up || echo DOWN)" "$ROUTER_IP" "${site:-not answering}" "$TECH"
    printf '%-8s %-17s %-9s %-16s %-10s %s\n' NAME MAC NAMESPACE ADDRESS BRINDLETD APP
    for k in $(seq "$n"); do
        d=$(unit_dir "$k")
        addr=$(ip -n "$(unit_ns "$k")" -4 -o addr show dev lbnet 2>/dev/null | awk '{ sub("/.*", "", $4); print $4; exit }')
        front=down
        if alive "$(pid_of "$d/front.pid")"; then
            [ "$(in_unit "$k" curl -s -m 2 http://127.0.0.1/ 2>/dev/null)" = Tarquell ] && front=up || front=silent
        fi
        app=down
        [ "$(in_unit "$k" curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$APP_PORT/healthz" 2>/dev/null)" = 200 ] && app=up
        [ "$k" = 1 ] && front="$front+router"
        printf '%-8s %-17s %-9s %-16s %-10s %s\n' "$(cat "$d/name")" "$(cat "$d/mac")" "$(unit_ns "$k")" \
            "${addr:-none}" "$front" "$app"
    done
}

# Every process this script started, by the groups and pids it recorded
# and by the namespaces it made; then the namespaces and the run folder.
cmd_down() {
    [ "$(id -u)" = 0 ] || die "run as root"
    local f g pids ns left=0
    if [ -d "$RUN" ] && [ ! -f "$RUN/.devnet" ] && [ -n "$(ls -A "$RUN" 2>/dev/null)" ]; then
        die "$RUN is not a devnet run folder; not touching it"
    fi
    local groups=()
    for f in "$RUN"/u*/holder.pgid "$RUN"/u*/app.pgid; do
        [ -f "$f" ] && groups+=("$(cat "$f")")
    done
    for g in "${groups[@]}"; do
        kill -TERM -- "-$g" 2>/dev/null || true
    done
    # Only the namespaces this run folder made: another network's, even
    # under the same prefix, is none of this one's business.
    local mine=()
    if [ -f "$RUN/.devnet" ] && [ -f "$RUN/namespaces" ]; then
        while IFS= read -r ns; do
            [ -e "/run/netns/$ns" ] && mine+=("$ns")
        done <"$RUN/namespaces"
    elif [ -f "$RUN/.devnet" ]; then
        # Made before namespaces were noted: every one under the prefix.
        mapfile -t mine < <(ip netns list | awk -v p="$PFX" 'index($1, p) == 1 { print $1 }')
    fi
    for ns in "${mine[@]}"; do
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        [ -n "$pids" ] && kill -TERM $pids 2>/dev/null || true
    done
    for _ in $(seq 30); do
        left=0
        for g in "${groups[@]}"; do
            kill -0 -- "-$g" 2>/dev/null && left=1
        done
        [ "$left" = 0 ] && break
        sleep 0.1
    done
    for g in "${groups[@]}"; do
        kill -KILL -- "-$g" 2>/dev/null || true
    done
    local gone=0
    for ns in "${mine[@]}"; do
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
        ip netns del "$ns"
        gone=$((gone + 1))
    done
    if [ -f "$RUN/.devnet" ]; then
        [ "$(cat "$OWNERS/$PFX" 2>/dev/null)" = "$RUN" ] && rm -f "$OWNERS/$PFX"
        rm -rf "$RUN"
    fi
    echo "devnet: down ($gone namespaces removed)"
}

CMD=${1:-}
case "$CMD" in
up) cmd_up "${2:-}" ;;
add) cmd_add "${2:-1}" ;;
status) cmd_status ;;
app) shift; cmd_app "$@" ;;
exec) shift; cmd_exec "$@" ;;
down) cmd_down ;;
-h|--help|help) usage ;;
_unit) unit_main "$2" ;;
_app) start_app "$2" "$3" ;;
_quiet) quiet_ipv6 ;;
*) usage >&2; exit 2 ;;
esac
