# The story both boot tests tell about a booted unit, sourced by
# scripts/test-boot.sh (amd64, systemd-nspawn) and scripts/test-boot-arm64.sh
# (arm64, qemu-system-aarch64). Each test boots its unit its own way and
# defines, before calling these steps:
#
#   in_unit CMD...   run CMD as root in the unit's own namespaces (a login
#                    shell's view of the system); fails while unreachable
#   step TEXT        print a timed step;  fail TEXT   print it and exit 1
#
# and the variables NS_H (the technician's network namespace), TECH_IFACE
# (its interface facing the unit), UNIT_IFACE (the unit's machine-network
# interface), UNIT_IP, URL, UNIT_HOST (the unit's host name), RUN (the
# run's folder), ROOT (the checkout), FACTORY and NEWPW (passwords).
# The story sets BROWSER while the browser runs; the test's cleanup ends it.

tech() { ip netns exec "$NS_H" "$@"; }
# HTTP status of a request from the technician's side; body in $RUN/body.
http() { tech curl -s -o "$RUN/body" -w '%{http_code}' --max-time 10 "$@" || true; }
main_pid() { in_unit systemctl show -p MainPID --value "$1"; }
boot_id() { in_unit cat /proc/sys/kernel/random/boot_id; }
wait_booted() { # seconds
    local end=$((SECONDS + $1)) state=
    while [ $SECONDS -lt $end ]; do
        state=$(in_unit systemctl is-system-running 2>/dev/null) || true
        case "$state" in running | degraded) return 0 ;; esac
        sleep 0.3
    done
    fail "the system did not finish booting (state: ${state:-none})"
}
wait_active() {
    local end=$((SECONDS + 30))
    while [ $SECONDS -lt $end ]; do
        [ "$(in_unit systemctl is-active "$1" 2>/dev/null)" = active ] && return 0
        sleep 0.2
    done
    fail "$1 is not active"
}
wait_status_page() {
    local end=$((SECONDS + 30))
    while [ $SECONDS -lt $end ]; do
        [ "$(http "$URL/status")" = 200 ] && return 0
        sleep 0.3
    done
    fail "/status does not answer"
}
login() { # password; leaves the cookie in $RUN/jar, echoes the status
    rm -f "$RUN/jar"
    http -c "$RUN/jar" --data-urlencode "password=$1" "$URL/network/login"
}
# One field of the status JSON in $RUN/body (strings plain, arrays as JSON).
json_field() {
    python3 -c 'import json, sys
v = json.load(open(sys.argv[1]))[sys.argv[2]]
print(v if isinstance(v, str) else json.dumps(v, separators=(",", ":")))' "$RUN/body" "$1"
}

story_install() { # the package's path inside the unit
    in_unit apt-get install -y -q "$1" >"$RUN/apt-install.log" 2>&1 ||
        { cat "$RUN/apt-install.log"; fail "apt install"; }
    step "installed $(basename "$1") with apt"
    wait_active brindletd-frontdoor
    wait_status_page
    grep -q "$UNIT_HOST" "$RUN/body" || fail "status page does not name the unit"
    step "/status answers from the technician's side"
    [ "$(in_unit systemctl is-enabled brindletd-frontdoor brindletd-router brindletd-reboot.path | sort -u)" = enabled ] ||
        fail "units not enabled"
    [ "$(in_unit stat -c '%a %U' /var/lib/brindletd)" = "700 brindletd" ] || fail "settings folder not 0700 brindletd"
}

# The status figures against what the unit's own tools say.
story_status() {
    local code name mac addrs want version installed up sys0 sys1
    sys0=$(in_unit cut -d. -f1 /proc/uptime)
    code=$(http -H 'Accept: application/json' "$URL/status")
    sys1=$(in_unit cut -d. -f1 /proc/uptime)
    [ "$code" = 200 ] || fail "status JSON answered $code"
    name=$(json_field name)
    mac=$(json_field mac)
    addrs=$(json_field addresses)
    version=$(json_field version)
    up=$(json_field uptime_seconds)
    [ "$name" = "$(in_unit cat /proc/sys/kernel/hostname)" ] || fail "status names the unit $name, its host name is $(in_unit cat /proc/sys/kernel/hostname)"
    [ "$mac" = "$(in_unit cat "/sys/class/net/$UNIT_IFACE/address")" ] ||
        fail "status gives the MAC $mac, $UNIT_IFACE has $(in_unit cat "/sys/class/net/$UNIT_IFACE/address")"
    want=$(in_unit ip -o addr show dev "$UNIT_IFACE" | awk '{print $4}' | sort | paste -sd,)
    [ "$(tr -d '[]"' <<<"$addrs" | tr , '\n' | sort | paste -sd,)" = "$want" ] ||
        fail "status gives the addresses $addrs, $UNIT_IFACE has $want"
    grep -q "\"$UNIT_IP/24\"" <<<"$addrs" || fail "status does not list $UNIT_IP/24: $addrs"
    installed=$(in_unit dpkg-query -W -f '${Version}' brindletd)
    case "$installed" in "$version" | "$version"+* | "$version"-*) ;;
    *) fail "status gives the version $version, the package installed is $installed" ;;
    esac
    [ "$up" -ge "$sys0" ] && [ "$up" -le $((sys1 + 1)) ] ||
        fail "status gives an uptime of $up s, the unit's was $sys0 s before the request and $sys1 s after"
    [ "$(json_field identity_source)" != "" ] || fail "status names no identity source"
    step "status JSON matches the unit: name $name, MAC $mac of $UNIT_IFACE, addresses $addrs, version $version (package $installed), uptime ${up} s"
}

caps() { in_unit grep "^$2:" "/proc/$1/status" | awk '{print $2}'; }
story_privilege() {
    local fd rt f
    fd=$(main_pid brindletd-frontdoor)
    rt=$(main_pid brindletd-router)
    [ "$(in_unit ps -o user= -p "$fd" | tr -d ' ')" = brindletd ] || fail "front door does not run as brindletd"
    for f in CapEff CapPrm CapAmb CapBnd; do
        [ "$(caps "$fd" $f)" = 0000000000000400 ] || fail "front door $f is $(caps "$fd" $f), not CAP_NET_BIND_SERVICE"
    done
    in_unit grep -q '^NoNewPrivs:[[:space:]]*1' "/proc/$fd/status" || fail "front door may gain privileges"
    in_unit id -nG brindletd | grep -qw i2c || fail "brindletd is not in the group i2c"
    # The router's set also holds CAP_CHOWN (0x1): dnsmasq hands its pid file to its own user.
    [ "$(caps "$rt" CapBnd)" = 00000000002034c3 ] || fail "router bounding set is $(caps "$rt" CapBnd)"
    step "front door runs as $(in_unit ps -o user= -p "$fd") with CapEff=CapPrm=CapAmb=CapBnd=0x400 (CAP_NET_BIND_SERVICE); router CapBnd=0x2034c3"
}

# The operator's session: the factory password every unit shares opens
# only the page to choose the unit's own (a save with it is refused); a
# browser makes that first visit; then the router setting is saved.
story_operator() {
    [ "$(login "$FACTORY")" = 303 ] || fail "factory password refused"
    [ "$(http -b "$RUN/jar" -d dhcp_server=on "$URL/network/save")" = 403 ] || fail "the factory login saved"
    in_unit test ! -e /var/lib/brindletd/netconfig.json || fail "the factory login wrote the setting"
    mkdir -p "$RUN/first-visit"
    tech python3 "$ROOT/tests/boot_browser.py" --base "$URL" --factory "$FACTORY" --password "$NEWPW" \
        --work "$RUN/first-visit" >"$RUN/first-visit.out" 2>&1 || fail "first visit: $(cat "$RUN/first-visit.out")"
    in_unit test -f /var/lib/brindletd/netpassword || fail "password record missing"
    step "first visit in a browser: the factory password opened only the choose page, $NEWPW chosen, landed on \"$(sed -n 's/^chosen: //p' "$RUN/first-visit.out")\""
    [ "$(login "$NEWPW")" = 303 ] || fail "the chosen password refused"
    [ "$(http -b "$RUN/jar" -d dhcp_server=on "$URL/network/save")" = 200 ] || fail "saving the router setting"
    grep -q '"dhcp_server_enabled": true' <(in_unit cat /var/lib/brindletd/netconfig.json) || fail "setting not saved"
    step "logged in with the chosen password, saved the router setting"
}

plain_id() { tr -d '-' <<<"$1"; }
# Reboot from the page, first half: the daemon reports the unit's own
# boot; a browser presses Reboot now and keeps the rebooting page open.
# That page alone decides the unit restarted and opens /status, which
# says so. The test then watches its unit go down and come back.
story_reboot_press() { # this boot's id
    local state end
    state=$(tech curl -s --max-time 5 "$URL/network/reboot-state")
    [ "$state" = "{\"boot\":\"$(plain_id "$1")\",\"reboot\":\"none\"}" ] ||
        fail "reboot-state before the reboot is $state, the unit's boot is $1"
    mkdir -p "$RUN/browser"
    tech python3 "$ROOT/tests/boot_browser.py" --base "$URL" --password "$NEWPW" --work "$RUN/browser" \
        --timeout "${REBOOT_WAIT:-150}" >"$RUN/browser.out" 2>&1 &
    BROWSER=$!
    end=$((SECONDS + 120))
    until grep -q '^pressed$' "$RUN/browser.out"; do
        kill -0 $BROWSER 2>/dev/null && [ $SECONDS -lt $end ] || fail "browser: $(cat "$RUN/browser.out")"
        sleep 0.2
    done
    step "reboot-state named this boot ($state); a browser logged in and pressed Reboot now, the rebooting page is open"
}

# Second half, once the unit booted again: the page saw it, the password
# and the router came back.
story_rebooted() { # the new boot's id
    local rc=0 state
    wait $BROWSER || rc=$?
    BROWSER=
    [ $rc = 0 ] || fail "browser: $(cat "$RUN/browser.out")"
    step "the rebooting page saw the restart and opened /status: \"$(sed -n 's/^restarted: //p' "$RUN/browser.out")\""
    state=$(tech curl -s --max-time 5 "$URL/network/reboot-state")
    [ "$state" = "{\"boot\":\"$(plain_id "$1")\",\"reboot\":\"none\"}" ] ||
        fail "reboot-state after the reboot is $state, the unit's boot is $1"
    step "reboot-state names the new boot ($state)"
    [ "$(login "$FACTORY")" = 403 ] || [ "$(login "$FACTORY")" = 200 ] || fail "factory password still accepted"
    [ "$(login "$NEWPW")" = 303 ] || fail "new password refused after the reboot"
    step "the new password works after the reboot, the factory one no longer"
    wait_active brindletd-router
    in_unit test -e /run/netns/machrouter &&
        in_unit pgrep -x dnsmasq >/dev/null || fail "router role not running with its namespace and dnsmasq"
    step "router role up after the reboot: namespace machrouter and dnsmasq running"
}

# A technician's laptop on the machine network (a device of its own on the
# technician's side) takes a lease from the unit's DHCP server, and the
# router's page lists it.
story_lease() {
    local mac ip end
    tech ip link add dhcp0 link "$TECH_IFACE" type macvlan mode bridge
    tech ip link set dhcp0 up
    mac=$(tech cat /sys/class/net/dhcp0/address)
    tech busybox udhcpc -i dhcp0 -f -q -n -t 10 -T 2 -s "$ROOT/tests/udhcpc.script" >"$RUN/udhcpc.log" 2>&1 ||
        fail "no lease for the DHCP client: $(cat "$RUN/udhcpc.log")"
    ip=$(tech ip -4 -o addr show dev dhcp0 | awk '{split($4, a, "/"); print a[1]}')
    case "$ip" in 192.168.128.1[0-9][0-9]) ;; *) fail "the DHCP client got \"$ip\", not an address of the pool" ;; esac
    grep -q 'lease of .* obtained from 192.168.128.1' "$RUN/udhcpc.log" ||
        fail "the lease did not come from the unit's router: $(cat "$RUN/udhcpc.log")"
    step "a DHCP client on the machine network ($mac) leased $ip from 192.168.128.1"
    end=$((SECONDS + 20))
    while :; do
        [ "$(http --interface dhcp0 http://192.168.128.1/)" = 200 ] &&
            python3 - "$RUN/body" "$ip" "$mac" <<'EOF' && break
import re, sys
page, ip, mac = open(sys.argv[1]).read(), sys.argv[2], sys.argv[3]
table = re.search(r"<table[^>]*id='leases'.*?</table>", page, re.S)
rows = re.findall(r"<tr>(.*?)</tr>", table.group(0) if table else "", re.S)
sys.exit(0 if any(ip in r and mac in r.lower() for r in rows) else 1)
EOF
        [ $SECONDS -lt $end ] || fail "the router page does not list the lease $ip $mac"
        sleep 1
    done
    step "the router page (http://192.168.128.1/) lists the lease $ip for $mac"
}

# The unit's administrators see into the router's namespace from a login
# shell: the namespace is mounted where the system sees it.
story_netns_visible() {
    in_unit ip netns exec machrouter ip -4 -o addr >"$RUN/netns.out" 2>&1 ||
        fail "ip netns exec machrouter fails from a login shell: $(cat "$RUN/netns.out")"
    grep -q ' 192.168.128.1/24 ' "$RUN/netns.out" || fail "machrouter shows no 192.168.128.1: $(cat "$RUN/netns.out")"
    step "ip netns exec machrouter ip addr from a login shell: $(awk '$4 ~ /^192/ {print $2, $4}' "$RUN/netns.out")"
}

story_upgrade() { # the rebuilt package's path inside the unit, its version
    local fd_old rt_old
    fd_old=$(main_pid brindletd-frontdoor)
    rt_old=$(main_pid brindletd-router)
    in_unit apt-get install -y -q "$1" >"$RUN/apt-upgrade.log" 2>&1 ||
        { cat "$RUN/apt-upgrade.log"; fail "apt upgrade"; }
    wait_active brindletd-frontdoor
    wait_active brindletd-router
    [ "$(main_pid brindletd-frontdoor)" != "$fd_old" ] || fail "front door not restarted by the upgrade"
    [ "$(main_pid brindletd-router)" != "$rt_old" ] || fail "router not restarted by the upgrade"
    wait_status_page
    [ "$(login "$NEWPW")" = 303 ] || fail "password lost in the upgrade"
    grep -q '"dhcp_server_enabled": true' <(in_unit cat /var/lib/brindletd/netconfig.json) || fail "setting lost in the upgrade"
    [ "$(in_unit dpkg-query -W -f '${Version}' brindletd)" = "$2" ] || fail "the unit does not have $2 installed"
    step "upgraded to $2: both daemons restarted, password and setting kept"
}

story_purge() {
    local left
    in_unit apt-get purge -y -q brindletd >"$RUN/apt-purge.log" 2>&1 || { cat "$RUN/apt-purge.log"; fail "apt purge"; }
    left=$(in_unit sh -c 'ls -d /var/lib/brindletd /run/brindletd /run/brindletd-router /lib/systemd/system/brindletd* \
        /etc/systemd/system/*/brindletd* /usr/sbin/brindletd /usr/lib/sysusers.d/brindletd.conf /usr/lib/tmpfiles.d/brindletd.conf \
        /run/netns/machrouter 2>/dev/null; pgrep -x brindletd; pgrep -x dnsmasq; dpkg -l brindletd 2>/dev/null | grep "^[ir]"' || true)
    [ -z "$left" ] || fail "purge left: $left"
    # A system user stays: a later user given its UID would own its old files.
    in_unit getent passwd brindletd >/dev/null || fail "purge deleted the system user brindletd"
    step "apt purge: no files, folder, process or namespace left; the system user brindletd kept"
}
