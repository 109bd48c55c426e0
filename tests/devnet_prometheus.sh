#!/bin/bash
# The simulated machine network seen by Debian's Prometheus, as an
# operator runs it: one http_sd_configs entry pointing at the router finds
# every unit and scrapes it. Through Prometheus's HTTP API: every unit
# up, the requests sent counted, a stopped application down within two
# scrape intervals (and its alert pending), a released lease gone from
# discovery; the example alert rules pass promtool.
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/devnet_lib.sh"
RULES="$HERE/../examples/prometheus/alerts.yml"
UNITS=3
SCRAPE_S=2
PROM=127.0.0.1:9090
devnet_begin devnet_prometheus "$@"
if ! command -v prometheus >/dev/null || ! command -v promtool >/dev/null; then
    echo "devnet_prometheus: SKIPPED: prometheus and promtool are absent (Debian package prometheus)"
    exit 0
fi

work=$(mktemp -d /tmp/devnet-prom.XXXXXX)
export DEVNET_DIR="$work/run" BRINDLETD_BIN="$bin" DEVNET_LEASE_WAIT=120
prom_pid=""
trap '[ -n "$prom_pid" ] && kill "$prom_pid" 2>/dev/null; bash "$DEVNET" down >/dev/null 2>&1; rm -rf "$work"' EXIT

out=$(promtool check rules "$RULES" 2>&1)
if [ $? = 0 ]; then ok "promtool accepts the example alert rules"; else fail "promtool check rules: $out"; fi

bash "$DEVNET" up "$UNITS" >"$work/up.log" 2>&1 || { fail "up $UNITS: $(tail -5 "$work/up.log")"; exit 1; }
ok "up $UNITS"

# One discovery entry for the network, short intervals for a quick test.
cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: ${SCRAPE_S}s
  scrape_timeout: 1500ms
  evaluation_interval: 1s
rule_files:
  - $RULES
scrape_configs:
  - job_name: brindlet-units
    http_sd_configs:
      - url: http://$ROUTER_IP/prometheus-targets
        refresh_interval: ${SCRAPE_S}s
  - job_name: brindlet-routers
    static_configs:
      - targets: ["$ROUTER_IP:80"]
YML
out=$(promtool check config "$work/prometheus.yml" 2>&1)
if [ $? = 0 ]; then ok "promtool accepts the configuration"; else fail "promtool check config: $out"; fi
tech prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
    --web.listen-address="$PROM" >"$work/prometheus.log" 2>&1 &
prom_pid=$!

# One instant query: "labelvalue value" per series, sorted.
query() {
    tech curl -s -m 5 "http://$PROM/api/v1/query" --data-urlencode "query=$1" |
        python3 -c 'import json,sys
try:
    d = json.load(sys.stdin)
except ValueError:
    sys.exit(0)
for r in sorted(d.get("data", {}).get("result", []), key=lambda r: r["metric"].get("unit", "")):
    print(r["metric"].get("unit", "-"), r["value"][1])'
}

# Waits up to $2 seconds for query $1 to print $3; prints the seconds it took, or nothing.
wait_query() {
    local t0 now got
    t0=$(date +%s.%N)
    while :; do
        got=$(query "$1")
        now=$(date +%s.%N)
        if [ "$got" = "$3" ]; then
            python3 -c "print(f'{$now - $t0:.1f}')"
            return 0
        fi
        if python3 -c "import sys; sys.exit(0 if $now - $t0 > $2 else 1)"; then
            echo "last answer: $(echo "$got" | tr '\n' ';')" >&2
            return 1
        fi
        sleep 0.5
    done
}

all_up=$(for k in $(seq "$UNITS"); do printf 'unit%03d 1\n' "$k"; done)
if t=$(wait_query 'up{job="brindlet-units"}' 60 "$all_up"); then
    ok "Prometheus found every unit through the router and scrapes it: up == 1 for all $UNITS (after $t s)"
else
    fail "every unit up through discovery"
fi
check "$(query 'up{job="brindlet-routers"}')" "- 1" "the router itself is scraped"
check "$(query 'brindletd_leases')" "- $UNITS" "the router counts $UNITS leases"
check "$(query 'brindletd_app_up{job="brindlet-units"}')" "$all_up" "every unit's application is up"

# Requests through unit002's front door are counted by what answered them.
ip2=$(ip -n bdn-u2 -4 -o addr show dev lbnet | awk '{ sub("/.*", "", $4); print $4 }')
series='brindletd_requests_total{unit="unit002",route="proxy",code="2xx"}'
before=$(query "$series" | awk '{ print $2 }')
sent=25
for i in $(seq "$sent"); do tech curl -s -o /dev/null -m 5 "http://$ip2/app"; done
want=$((${before:-0} + sent))
if t=$(wait_query "$series" 15 "unit002 $want"); then
    ok "brindletd_requests_total of unit002 grew by the $sent requests sent (after $t s)"
else
    fail "unit002's proxy requests: from '${before:-none}' by $sent"
fi

# unit003's application stops: the first sample saying so, by
# Prometheus's own clock, is at most two scrape intervals after the stop.
kill -KILL -- "-$(cat "$DEVNET_DIR/u3/app.pgid")"
t_stop=$(date +%s.%N)
if wait_query 'brindletd_app_up{unit="unit003"}' 30 "unit003 0" >/dev/null; then
    lag=$(tech curl -s -m 5 "http://$PROM/api/v1/query" \
        --data-urlencode 'query=brindletd_app_up{unit="unit003"}[60s]' |
        python3 -c 'import json,sys
stop = float(sys.argv[1])
for r in json.load(sys.stdin)["data"]["result"]:
    for ts, v in r["values"]:
        if float(ts) > stop - 2 and v == "0":
            print(f"{float(ts) - stop:.1f}")
            sys.exit(0)' "$t_stop")
    if [ -n "$lag" ] && python3 -c "import sys; sys.exit(0 if $lag <= 2 * $SCRAPE_S else 1)"; then
        ok "unit003's stopped application: brindletd_app_up == 0 in the sample $lag s after the stop (scrape interval $SCRAPE_S s)"
    else
        fail "unit003's application down within two scrape intervals: first 0 sample at '${lag:-none}' s"
    fi
else
    fail "unit003's application never shown down"
fi
alerts=$(tech curl -s -m 5 "http://$PROM/api/v1/alerts")
if [[ $alerts == *'"alertname":"BrindletApplicationDown"'*'"unit":"unit003"'* ]]; then
    ok "the example rule BrindletApplicationDown holds unit003"
else
    sleep 2
    alerts=$(tech curl -s -m 5 "http://$PROM/api/v1/alerts")
    if [[ $alerts == *'"alertname":"BrindletApplicationDown"'* && $alerts == *'"unit":"unit003"'* ]]; then
        ok "the example rule BrindletApplicationDown holds unit003"
    else
        fail "BrindletApplicationDown for unit003: $alerts"
    fi
fi

# unit003 gives its lease back: the router's list drops it, and so does
# Prometheus at its next refresh.
kill -USR2 "$(cat "$DEVNET_DIR/u3/dhcp.pid")"
left=$(for k in 1 2; do printf 'unit%03d 1\n' "$k"; done)
if t=$(wait_query 'up{job="brindlet-units"}' 20 "$left"); then
    ok "unit003 is gone from discovery once its lease was released ($t s)"
else
    fail "unit003 gone from discovery"
fi
targets=$(tech curl -s -m 5 "http://$ROUTER_IP/prometheus-targets")
check "$(grep -c unit003 <<<"$targets")" "0" "the router's target list no longer names unit003"

marks=$(grep -l -E 'Sanitizer|runtime error:' "$DEVNET_DIR"/u*/front.log "$DEVNET_DIR"/u*/router.log 2>/dev/null)
check "$marks" "" "no sanitizer report in the daemons' logs"

[ "$failed" = 0 ] && echo "devnet_prometheus: all passed" || {
    echo "devnet_prometheus: FAILED; Prometheus said:"
    tail -20 "$work/prometheus.log"
}
exit "$failed"
