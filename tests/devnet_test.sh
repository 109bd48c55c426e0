#!/bin/bash
# The simulated machine network, built by scripts/devnet.sh with the
# daemon under test: ten units lease addresses from the router unit's
# real dnsmasq, the router's page lists them by name, the router sends
# its own unit's name on to that unit, every unit's front door answers
# the technician, and `down` leaves nothing behind.
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/devnet_lib.sh"
UNITS=10
devnet_begin devnet_test "$@"

work=$(mktemp -d /tmp/devnet-test.XXXXXX)
export DEVNET_DIR="$work/run" BRINDLETD_BIN="$bin" DEVNET_LEASE_WAIT=120
# Settings for the units' front doors: unit 2's application takes PUT.
export DEVNET_FRONT_ENV_2="BRINDLET_APP_METHODS=PUT"
trap 'bash "$DEVNET" down >/dev/null 2>&1; rm -rf "$work"' EXIT

if bash "$DEVNET" up "$UNITS"; then ok "up $UNITS: every unit leased an address"; else fail "up $UNITS"; fi

# Who holds what, as the units themselves see it.
declare -A ip_of
leases=$(cat "$DEVNET_DIR/u1/config/dnsmasq.leases" 2>/dev/null)
for k in $(seq "$UNITS"); do
    name=$(printf 'unit%03d' "$k")
    mac=$(printf '02:bd:00:00:%02x:%02x' $((k >> 8)) $((k & 255)))
    ip=$(ip -n "bdn-u$k" -4 -o addr show dev lbnet | awk '{ sub("/.*", "", $4); print $4 }')
    ip_of[$k]=$ip
    [[ $ip =~ ^192\.168\.128\.1[0-9][0-9]$ ]] || { fail "$name has a pool address: '$ip'"; continue; }
    contains "$leases" " $mac $ip $name " "$name's lease is in the lease file under its name and MAC"
done

page=$(tech curl -s -m 10 "http://$ROUTER_IP/")
contains "$page" "DHCP serving</p>" "the router page says DHCP serving"
for k in $(seq "$UNITS"); do
    name=$(printf 'unit%03d' "$k")
    mac=$(printf '02:bd:00:00:%02x:%02x' $((k >> 8)) $((k & 255)))
    contains "$page" "<tr><td>${ip_of[$k]}</td><td>$mac</td><td>$name</td>" "the router page lists $name"
done

# The router sends a request for its own unit's name on to that unit's
# address; other names are not its to send on.
while IFS='|' read -r what args want; do
    got=$(tech curl -s -o /dev/null -m 10 -w '%{http_code} %{redirect_url}' $args)
    check "$got" "$want" "redirect: $what"
done <<EOF
unit name, GET|-H Host:unit001 http://$ROUTER_IP/status?x=1|303 http://${ip_of[1]}/status?x=1
unit name with .local and port|-H Host:UNIT001.local:80 http://$ROUTER_IP/app|303 http://${ip_of[1]}/app
unit name, POST keeps its body|-H Host:unit001 -d a=1 http://$ROUTER_IP/note|307 http://${ip_of[1]}/note
another unit's name is not the router's|-H Host:unit002 http://$ROUTER_IP/status|421 
the router's address|-H Host:$ROUTER_IP:80 http://$ROUTER_IP/status|200 
EOF

# A second network wanting the same names is refused and says whose they
# are; its down leaves this network standing.
other=$(DEVNET_DIR="$work/other" bash "$DEVNET" up 1 2>&1) && fail "a second network took the names" ||
    contains "$other" "is taken by the network in $work/run" "a second network is refused, naming the first"
DEVNET_DIR="$work/other" bash "$DEVNET" down >/dev/null 2>&1
check "$(ip netns list | grep -c '^bdn-')" "$((UNITS + 2))" "another run folder's down leaves this network's namespaces"

# DEVNET_FRONT_ENV_2 reached unit 2's front door: its PUT goes to the
# application (whose own 501 page answers), unit 3's stays the front door's.
put2=$(tech curl -s -m 10 -X PUT "http://${ip_of[2]}/x")
contains "$put2" "Error code: 501" "unit002's front door passes PUT on, as its settings say"
put3=$(tech curl -s -m 10 -X PUT "http://${ip_of[3]}/x")
check "$put3" "Unsupported method ('PUT')" "unit003's front door keeps PUT"
got=$(tech curl -s -m 10 -L -H 'Host: unit001' "http://$ROUTER_IP/status")
contains "$got" "<th>Unit</th><td>unit001</td>" "following the redirect reaches unit001's status page"

# Every front door answers the technician, with its application behind it.
for k in $(seq "$UNITS"); do
    name=$(printf 'unit%03d' "$k")
    status=$(tech curl -s -m 10 "http://${ip_of[$k]}/status")
    contains "$status" "<th>Unit</th><td>$name</td>" "$name's front door answers /status with its name"
    contains "$status" ">running</span>" "$name's status page sees its application running"
    app=$(tech curl -s -m 10 "http://${ip_of[$k]}/app")
    contains "$app" "<h1>Example application</h1>" "$name's front door passes /app on to the application"
done
posted=$(tech curl -s -m 10 -d 'text=<b>7</b>' "http://${ip_of[3]}/note")
contains "$posted" "<pre>&lt;b&gt;7&lt;/b&gt;</pre>" "a form posted through unit003's front door comes back escaped"
events=$(tech curl -s -N -m 3 "http://${ip_of[2]}/events")
contains "$events" "data: tick 2" "unit002's event stream arrives through its front door, event by event"

# The router's Units table: each leased address, the unit answering
# there by name, its application and its uptime, read from the unit's
# own JSON status.
mac_of() { printf '02:bd:00:00:%02x:%02x' $(($1 >> 8)) $(($1 & 255)); }
unit_cell() { echo "<tr><td>${ip_of[$1]}</td><td>$(mac_of "$1")</td><td><a href='http://${ip_of[$1]}/status'>$(printf 'unit%03d' "$1")</a></td>"; }
page=$(tech curl -s -m 10 "http://$ROUTER_IP/")
for k in $(seq "$UNITS"); do
    contains "$page" "$(unit_cell "$k")<td><span style='color:#070'>running</span></td>" \
        "the Units table lists $(printf 'unit%03d' "$k") by name, its application running"
done
json=$(tech curl -s -m 10 -H 'Accept: application/json' "http://$ROUTER_IP/")
contains "$json" "{\"ip\":\"${ip_of[2]}\",\"mac\":\"$(mac_of 2)\",\"answered\":true,\"name\":\"unit002\",\"app_running\":true,\"uptime_seconds\":" \
    "the router's JSON lists unit002 as answered, its application running"

# A state change shows within one refresh of the page (10 s): the page is
# fetched every second until it does, for at most 12 s.
within_refresh() {
    local want=$1 what=$2 t0 i got
    t0=$(date +%s)
    for i in $(seq 12); do
        sleep 1
        got=$(tech curl -s -m 5 "http://$ROUTER_IP/")
        if [[ $got == *"$want"* ]]; then
            ok "$what, $(($(date +%s) - t0)) s after the change"
            return
        fi
    done
    fail "$what: not shown within 12 s"
}
# Every unit starts on the factory password and the table marks it; the
# technician's first visit to unit003 chooses its own, and the mark goes.
factory_mark="<td><b class='bad'>FACTORY: not yet chosen</b></td></tr>"
marks=$(grep -o "$factory_mark" <<<"$page" | wc -l)
check "$marks" "$UNITS" "the Units table marks every unit still on the factory password"
tech curl -s -m 10 -c "$work/jar3" -d password=6093 "http://${ip_of[3]}/network/login" >/dev/null
chose=$(tech curl -s -m 10 -b "$work/jar3" -o /dev/null -w '%{http_code} %{redirect_url}' \
    -d new=unit3-own-pw -d again=unit3-own-pw "http://${ip_of[3]}/network/password")
check "$chose" "303 http://${ip_of[3]}/network?password=changed" "unit003's first visit chooses its password"
within_refresh "<td>own</td></tr>" "unit003's own password shows in the Units table"
page=$(tech curl -s -m 10 "http://$ROUTER_IP/")
check "$(grep -o "$factory_mark" <<<"$page" | wc -l)" "$((UNITS - 1))" \
    "the other units are still marked as on the factory password"
bash "$DEVNET" app 4 sleep 600 >/dev/null
within_refresh "$(unit_cell 4)<td><span style='color:#a00'>NOT RUNNING</span></td>" \
    "unit004's stopped application shows NOT RUNNING on the router page"
kill "$(cat "$DEVNET_DIR/u5/front.pid")"
within_refresh "<tr><td>${ip_of[5]}</td><td>$(mac_of 5)</td><td>no front door</td>" \
    "unit005 without its front door shows \"no front door\""

# The technician's browser on a phone and a desktop.
shots=${DEVNET_SHOTS:-$work/shots}
if tech python3 "$HERE/devnet_browser.py" --url "http://$ROUTER_IP" --units "$UNITS" --shots "$shots"; then
    ok "the router page in Chromium: fits a phone, names its buttons, refreshes in place (screenshots in $shots)"
else
    fail "the router page in Chromium"
fi

marks=$(grep -l -E 'Sanitizer|runtime error:' "$DEVNET_DIR"/u*/front.log "$DEVNET_DIR"/u*/router.log 2>/dev/null)
check "$marks" "" "no sanitizer report in the daemons' logs"

# What ran, to look for after down.
pids=$(cat "$DEVNET_DIR"/u*/*.pid 2>/dev/null)
router=$(cat "$DEVNET_DIR/u1/router.pid" 2>/dev/null)
kids=$(cat /proc/"$router"/task/*/children 2>/dev/null)
groups=$(cat "$DEVNET_DIR"/u*/*.pgid 2>/dev/null)

if bash "$DEVNET" down; then ok "down"; else fail "down"; fi
left=""
for p in $pids $kids; do
    kill -0 "$p" 2>/dev/null && left="$left $p($(cat /proc/"$p"/comm 2>/dev/null))"
done
for g in $groups; do
    kill -0 -- "-$g" 2>/dev/null && left="$left group$g"
done
check "$left" "" "no process of the network is left"
check "$(ip netns list | grep -c '^bdn-')" "0" "no bdn- namespace is left"
check "$(ip -o link | grep -c 'bdn-')" "0" "no bdn- link is left"
check "$(ls -A /run/netns 2>/dev/null | grep -c machrouter)" "0" "machrouter never appeared in /run/netns"
check "$([ -e "$DEVNET_DIR" ] && echo present || echo gone)" "gone" "the run folder is gone"
if bash "$DEVNET" down >/dev/null; then ok "down again is harmless"; else fail "down again"; fi

[ "$failed" = 0 ] && echo "devnet_test: all passed" || echo "devnet_test: FAILED"
exit "$failed"
