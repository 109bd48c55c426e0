#!/bin/bash
# The simulated machine network at full size: N units (default 100, the
# whole DHCP pool) started together, then one unit more. Prints how long
# leasing took, the router daemon's memory, how fast the router page
# answers with every lease on it, and what became of the extra unit.
# A measurement, not a test: nothing here passes or fails on a figure.
# Run as root; about two minutes for 100 units.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
N=${1:-100}
PAGE_FETCHES=20
BROWSERS=10                     # simulated open pages, each fetching every 10 s
BROWSER_FETCHES=6               # a minute of them
EXTRA_WAIT=40

[[ $N =~ ^[0-9]+$ ]] && [ "$N" -ge 1 ] || { echo "usage: scripts/devnet-scale.sh [N=100]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "devnet-scale: run as root" >&2; exit 1; }

# In namespaces of its own, with a /run of its own: a network a developer
# has up keeps running, and nothing of this run is seen outside.
if [ -z "${DEVNET_SCALE_INSIDE:-}" ]; then
    DEVNET_SCALE_INSIDE=1 exec unshare -m -n "$0" "$@"
fi
mount -t tmpfs -o mode=0755 devnet-scale-run /run
ip link set lo up

work=$(mktemp -d /tmp/devnet-scale.XXXXXX)
export DEVNET_DIR="$work/run"
DEVNET="$ROOT/scripts/devnet.sh"
trap 'bash "$DEVNET" down >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

kib() { awk -v k="$2" '$1 == k":" { print $2 }' /proc/"$1"/status 2>/dev/null; }
mib() { awk -v k="${1:-0}" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

echo "== up $N (all units started together once the router serves DHCP)"
t0=$(date +%s.%N)
up_out=$(bash "$DEVNET" up "$N" 2>&1) || true
t1=$(date +%s.%N)
echo "$up_out"
lease_line=$(echo "$up_out" | grep "units have an address" || echo "(no lease line)")
leased=$(wc -l <"$DEVNET_DIR/u1/config/dnsmasq.leases")

router=$(cat "$DEVNET_DIR/u1/router.pid")
front=$(cat "$DEVNET_DIR/u2/front.pid")
dnsmasq=""
for c in $(cat /proc/"$router"/task/*/children); do
    [ "$(cat /proc/"$c"/comm)" = dnsmasq ] && dnsmasq=$c
done

# Per unit, from its DHCP client's start to its lease (the hook logs both
# with the clock of /proc/uptime).
clock=$(for d in "$DEVNET_DIR"/u*/; do
    awk '/deconfig/ && !s { s = $NF } /bound/ && !b { b = $NF } END { print s, b }' "$d/dhcp.log"
done)
spread=$(echo "$clock" | awk '{ print $1 }' | sort -n | awk 'NR == 1 { f = $1 } { l = $1 } END { printf "%.1f", l - f }')
read -r l50 l90 lmax < <(echo "$clock" | awk '$2 != "" { print $2 - $1 }' | sort -n |
    awk '{ a[NR] = $1 } END { printf "%.1f %.1f %.1f\n", a[int((NR + 1) / 2)], a[int(NR * 0.9)], a[NR] }')
load=$(cut -d' ' -f1 /proc/loadavg)

tech_get() { ip netns exec bdn-tech curl -s -m 10 "$@"; }
asks() { tech_get -H 'Accept: application/json' http://192.168.128.1/ | grep -o '"unit_asks":[0-9]*' | cut -d: -f2; }
ms_stats() { sort -n | awk '{ a[NR] = $1 } END { printf "%.0f %.0f\n", a[int((NR + 1) / 2)] * 1000, a[NR] * 1000 }'; }

# The first page asks every unit (nothing is kept yet); the next ones,
# within 5 s, are served from the kept answers.
echo "== router page from the technician: one cold fetch, then $PAGE_FETCHES"
cold=$(tech_get -o "$work/page" -w '%{time_total}' http://192.168.128.1/ | awk '{ printf "%.0f", $1 * 1000 }')
times=()
for _ in $(seq "$PAGE_FETCHES"); do
    times+=("$(tech_get -o "$work/page" -w '%{time_total}' http://192.168.128.1/)")
done
page_bytes=$(wc -c <"$work/page")
page_rows=$(grep -o "<td>unit[0-9]*</td>" "$work/page" | wc -l)
page_units=$(grep -o "/status'>unit[0-9]*</a>" "$work/page" | wc -l)
read -r p50 pmax < <(printf '%s\n' "${times[@]}" | ms_stats)

# Ten open pages refreshing every 10 s, started a second apart, for a
# minute: how many status asks the units get meanwhile.
echo "== $BROWSERS pages refreshing every 10 s for a minute"
asks0=$(asks)
b0=$(date +%s.%N)
for b in $(seq "$BROWSERS"); do
    (
        sleep $((b - 1))
        for _ in $(seq "$BROWSER_FETCHES"); do
            tech_get -o /dev/null -w '%{time_total}\n' http://192.168.128.1/ >>"$work/browsers"
            sleep 10
        done
    ) &
done
wait
b1=$(date +%s.%N)
asks1=$(asks)
per_min=$(awk -v a="$asks0" -v b="$asks1" -v t0="$b0" -v t1="$b1" 'BEGIN { printf "%.0f", (b - a) * 60 / (t1 - t0) }')
read -r b50 bmax < <(ms_stats <"$work/browsers")
browser_pages=$(wc -l <"$work/browsers")

router_rss=$(kib "$router" VmRSS)
router_hwm=$(kib "$router" VmHWM)
dnsmasq_rss=$(kib "$dnsmasq" VmRSS)
front_rss=$(kib "$front" VmRSS)

extra=$((N + 1))
echo "== one unit more: unit $extra, waiting up to $EXTRA_WAIT s"
add_out=$(DEVNET_LEASE_WAIT=$EXTRA_WAIT bash "$DEVNET" add 1 2>&1) || true
echo "$add_out"
extra_addr=$(ip -n "bdn-u$extra" -4 -o addr show dev lbnet | awk '{ print $4 }')
extra_tries=$(grep -c "broadcasting discover" "$DEVNET_DIR/u$extra/dhcp.log" || true)
extra_mac=$(cat "$DEVNET_DIR/u$extra/mac")
extra_refused=$(grep -c "DHCPDISCOVER(eth0) $extra_mac no address available" "$DEVNET_DIR/u1/dnsmasq.log" || true)
extra_alive=$(kill -0 "$(cat "$DEVNET_DIR/u$extra/dhcp.pid")" 2>/dev/null && echo "still asking" || echo "gone")

echo "== down"
bash "$DEVNET" down

cat <<EOF

== devnet scale report ($N units)
devnet.sh up, the whole command      $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f s", b - a }')
leasing                              ${lease_line#devnet: }
units' DHCP clients started within   ${spread} s (load average ${load} on $(nproc) cores)
client start to lease, per unit      median ${l50} s, 90% ${l90} s, max ${lmax} s
leases in the lease file             $leased
router daemon (brindletd, router)    VmRSS $(mib "$router_rss"), VmHWM $(mib "$router_hwm")
dnsmasq                              VmRSS $(mib "$dnsmasq_rss")
one front door, for comparison       VmRSS $(mib "$front_rss")
router page                          $page_bytes bytes, $page_rows lease rows, $page_units units answered by name
router page, cold (asks every unit)  ${cold} ms
router page, kept answers            median ${p50} ms, max ${pmax} ms over $PAGE_FETCHES fetches
$BROWSERS pages refreshing every 10 s       $browser_pages pages in $(awk -v a="$b0" -v b="$b1" 'BEGIN { printf "%.0f", b - a }') s: median ${b50} ms, max ${bmax} ms;
                                     status asks to the units: $((asks1 - asks0)), that is $per_min per minute
                                     (without the kept answers: $((BROWSERS * 6 * N)) per minute)
unit $extra (pool exhausted)             address: ${extra_addr:-none}; its client sent $extra_tries discovers and is $extra_alive
dnsmasq on it                        "DHCPDISCOVER(eth0) $extra_mac no address available", $extra_refused times
EOF
