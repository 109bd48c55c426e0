#!/bin/bash
# The Debian package in a really booted Debian 12: a root file system made
# once with mmdebstrap (cached in /var/cache/brindlet-boot), booted with
# systemd as PID 1 by systemd-nspawn on a fresh overlay, the amd64 package
# installed with apt, and the unit used from outside over a veth: status,
# the daemon's user and capabilities, the first visit choosing the unit's
# password in a browser, the router setting, a real reboot, an upgrade, a
# stop during an upload, the watchdog, and a purge that leaves nothing.
# What the unit says is checked against the booted system under the
# package's own confinement: the version, the interface's addresses, a
# DHCP lease and the router's serving state, a wrong interface, a moved
# settings folder and the service password given as a credential. Run as
# root; prints each step with its time.
#
#   bash scripts/test-boot.sh
#   BRINDLET_BOOT_KEEP_GOING=1 BRINDLET_BOOT_DEB=old.deb BRINDLET_BOOT_UPGRADE_DEB=old+1.deb bash scripts/test-boot.sh
#
# BRINDLET_BOOT_KEEP_GOING=1 reports a failed truth check and goes on, so
# one run shows every check an older package fails.
#
# Networks: only the namespaces bbt-c-PID (the container's) and bbt-h-PID (the
# technician's; PID: this run's, so runs side by side never meet) and the
# veth between them, made and removed here, on
# 10.77.0.0/24.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${BRINDLET_BOOT_CACHE:-/var/cache/brindlet-boot}
TREE=$CACHE/bookworm-amd64
INCLUDE=systemd,systemd-sysv,dbus,iproute2,libpam-systemd,dnsmasq-base,procps
MIRROR=${BRINDLET_BOOT_MIRROR:-http://deb.debian.org/debian}
NS_C=bbt-c-$$
NS_H=bbt-h-$$
UNIT_IP=10.77.0.2
TECH_IP=10.77.0.1
URL=http://$UNIT_IP
FACTORY=6093
NEWPW=boot-test-pw-42
START=$(date +%s.%N)
RUN=$(mktemp -d /tmp/brindlet-boot-XXXXXX)
MERGED=$RUN/root
LOOP_PID=
BROWSER=
CG=
UPKG=
FAILED=

step() { printf '[%7.1fs] %s\n' "$(awk -v a="$START" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')" "$*"; }
fail() {
    step "FAIL: $*"
    [ -f "$RUN/console.log" ] && tail -20 "$RUN/console.log" >&2
    in_unit journalctl --no-pager -n 40 -u brindletd-frontdoor -u brindletd-router >&2 || true
    # For a look inside: nsenter -t <the container's PID 1> -a
    [ -n "${BRINDLET_BOOT_DEBUG:-}" ] && { echo "unit init: $(unit_init)"; sleep 900; }
    exit 1
}

# A check of what the unit says against the system.
truth_fail() {
    if [ -n "${BRINDLET_BOOT_KEEP_GOING:-}" ]; then
        step "FAIL (going on): $*"
        FAILED=1
    else
        fail "$*"
    fi
}

cleanup() {
    set +e
    if [ -n "$UPKG" ]; then
        kill -- "$UPKG" 2>/dev/null
        wait "$UPKG" 2>/dev/null
    fi
    if [ -n "$BROWSER" ]; then
        kill -TERM "$BROWSER" 2>/dev/null
        wait "$BROWSER" 2>/dev/null
    fi
    if [ -n "$LOOP_PID" ]; then
        touch "$RUN/stop"
        local init
        init=$(unit_init)
        [ -n "$init" ] && kill -RTMIN+4 "$init" 2>/dev/null   # poweroff
        for _ in $(seq 50); do kill -0 "$LOOP_PID" 2>/dev/null || break; sleep 0.2; done
        kill -- "$LOOP_PID" 2>/dev/null
        pkill -KILL -P "$LOOP_PID" 2>/dev/null
        wait "$LOOP_PID" 2>/dev/null
    fi
    umount "$MERGED" 2>/dev/null
    ip netns del $NS_C 2>/dev/null
    ip netns del $NS_H 2>/dev/null
    # nspawn left cgroups of its own inside ours: the deepest go first.
    for c in $CG; do find "$c" -depth -type d -exec rmdir {} \; 2>/dev/null; done
    rm -rf "$RUN"
}
trap cleanup EXIT

# ---- the cached root file system ----
if [ ! -f "$TREE.stamp" ] || [ "$(cat "$TREE.stamp")" != "$INCLUDE" ]; then
    step "building the Debian 12 tree with mmdebstrap (once)"
    rm -rf "$TREE" "$TREE.tmp"
    mkdir -p "$CACHE"
    mmdebstrap --variant=minbase --include="$INCLUDE" bookworm "$TREE.tmp" "$MIRROR" >"$RUN/mmdebstrap.log" 2>&1 ||
        { tail -20 "$RUN/mmdebstrap.log"; fail "mmdebstrap"; }
    mv "$TREE.tmp" "$TREE"
    echo "$INCLUDE" >"$TREE.stamp"
fi
step "root file system ready ($TREE)"

# ---- the packages: this tree's, and this tree at a higher version for the upgrade ----
# BRINDLET_BOOT_DEB names a package already built (no build, no lintian);
# "built" is the amd64 package scripts/package.sh just wrote for this tree.
DEB=${BRINDLET_BOOT_DEB:-}
if [ "$DEB" = built ]; then
    DEB=$ROOT/build/deb/brindletd_$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)_amd64.deb
    [ -f "$DEB" ] || fail "no package at $DEB"
elif [ -z "$DEB" ]; then
    bash "$ROOT/scripts/package.sh" amd64 >"$RUN/package.log" 2>&1 || { cat "$RUN/package.log"; fail "package build"; }
    DEB=$(sed -n 's/^package: \(.*\.deb\)$/\1/p' "$RUN/package.log" | tail -1)
fi
VERSION=$(dpkg-deb -f "$DEB" Version)
# The upgrade is a real build at a higher version, so the version the
# unit names must change with it; built while the unit boots, unless
# BRINDLET_BOOT_UPGRADE_DEB names one already built.
UPGRADE_DEB=${BRINDLET_BOOT_UPGRADE_DEB:-}
if [ -n "$UPGRADE_DEB" ]; then
    UPGRADE_VERSION=$(dpkg-deb -f "$UPGRADE_DEB" Version)
    step "packages: $(basename "$DEB") and $(basename "$UPGRADE_DEB")"
else
    UPGRADE_VERSION=$VERSION+test1
    UPGRADE_DEB=$ROOT/build/deb/brindletd_${UPGRADE_VERSION}_amd64.deb
    BRINDLET_DEB_VERSION=$UPGRADE_VERSION bash "$ROOT/scripts/package.sh" amd64 >"$RUN/package-upgrade.log" 2>&1 &
    UPKG=$!
    step "packages: $(basename "$DEB"), and brindletd_${UPGRADE_VERSION}_amd64.deb building"
fi

# ---- a clean system on an overlay, its network, its boot loop ----
mkdir -p "$RUN/upper" "$RUN/work" "$MERGED"
mount -t overlay overlay -o "lowerdir=$TREE,upperdir=$RUN/upper,workdir=$RUN/work" "$MERGED"
cp "$DEB" "$MERGED/root/"
echo bootunit >"$MERGED/etc/hostname"
# The operator's settings for this unit, in drop-ins, before the install.
mkdir -p "$MERGED/etc/systemd/system/brindletd-frontdoor.service.d" \
    "$MERGED/etc/systemd/system/brindletd-router.service.d"
printf '[Service]\nEnvironment=BRINDLET_IFACE=eth0\n' \
    >"$MERGED/etc/systemd/system/brindletd-frontdoor.service.d/unit.conf"
printf '[Service]\nEnvironment=BRINDLET_PARENT_IFACE=eth0\n' \
    >"$MERGED/etc/systemd/system/brindletd-router.service.d/unit.conf"

ip netns del $NS_C 2>/dev/null || true
ip netns del $NS_H 2>/dev/null || true
ip netns add $NS_C
ip netns add $NS_H
ip -n $NS_H link add eth0 type veth peer name eth0 netns $NS_C
ip -n $NS_H addr add $TECH_IP/24 dev eth0
ip -n $NS_C addr add $UNIT_IP/24 dev eth0
for ns in $NS_C $NS_H; do
    ip -n $ns link set lo up
    ip -n $ns link set eth0 up
done

# nspawn wants a cgroup of its own; a reboot inside ends it with 133, and
# the loop boots the same tree again.
for h in unified systemd; do
    if [ -d /sys/fs/cgroup/$h ] && mkdir -p /sys/fs/cgroup/$h/brindlet-boot-$$ 2>/dev/null; then
        CG="$CG /sys/fs/cgroup/$h/brindlet-boot-$$"
    fi
done
(
    for c in $CG; do echo $BASHPID >"$c/cgroup.procs"; done
    while [ ! -e "$RUN/stop" ]; do
        SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -q -D "$MERGED" -b -M bootunit \
            --register=no --keep-unit --network-namespace-path=/run/netns/$NS_C \
            --capability=CAP_NET_ADMIN >>"$RUN/console.log" 2>&1 </dev/null && rc=0 || rc=$?
        echo "$rc" >>"$RUN/exits"
        [ "$rc" = 133 ] || break
    done
) &
LOOP_PID=$!

unit_init() {
    local nspawn
    nspawn=$(pgrep -P "$LOOP_PID" -x systemd-nspawn | head -1)
    [ -n "$nspawn" ] && pgrep -P "$nspawn" | head -1
}
in_unit() {
    local init
    init=$(unit_init)
    [ -n "$init" ] || return 1
    nsenter -t "$init" -a "$@"
}
# The helpers both boot tests share: tech, http, main_pid, boot_id,
# wait_booted, wait_active, wait_status_page, login, json_field, caps.
source "$ROOT/scripts/boot-story.sh"

wait_booted 90
BOOT1=$(boot_id)
step "booted: systemd is PID 1 of the unit (boot $BOOT1)"

# ---- install ----
in_unit apt-get install -y -q "/root/$(basename "$DEB")" >"$RUN/apt-install.log" 2>&1 ||
    { cat "$RUN/apt-install.log"; fail "apt install"; }
step "installed $(basename "$DEB") with apt"
wait_active brindletd-frontdoor
wait_status_page
grep -q "bootunit" "$RUN/body" || fail "status page does not name the unit"
step "/status answers from the host over the veth"

# ---- what the unit says, against the system ----
# The version: the page's JSON, the monitoring figure and every answer's Server header.
check_version() { # expected version
    local json server build
    json=$(tech curl -s --max-time 5 -H 'Accept: application/json' "$URL/status" | sed -n 's/.*"version":"\([^"]*\)".*/\1/p')
    server=$(tech curl -s -o /dev/null -D - --max-time 5 "$URL/" | sed -n 's/^Server: TarquellPlatform\///Ip' | tr -d '\r')
    build=$(tech curl -s --max-time 5 "$URL/metrics" | sed -n 's/^brindletd_build_info{version="\([^"]*\)",role="frontdoor"} 1$/\1/p')
    [ "$json|$server|$build" = "$1|$1|$1" ] ||
        truth_fail "version shown: JSON '$json', Server '$server', build_info '$build'; installed $1"
    step "version $1 in /status JSON, the Server header and brindletd_build_info"
}
check_version "$VERSION"
# The address box holds the container's own addresses, as ip lists them.
want=$(in_unit ip -o addr show dev eth0 | awk '{print $4}' | sort | tr '\n' ' ')
box=$(tech curl -s --max-time 5 "$URL/status" | tr '\n' ' ' | sed -n 's/.*<pre id="ifaces"[^>]*>\([^<]*\)<\/pre>.*/\1/p')
missing=
for a in $want; do grep -qF " $a" <<<" $box " || missing="$missing $a"; done
[ -n "$want" ] && [ -z "$missing" ] || truth_fail "the address box '$box' misses$missing (eth0 holds $want)"
step "the status page's address box: \"$box\" (eth0 holds $want)"
in_unit test -f /usr/share/doc/brindletd/examples/alerts.yml && in_unit test -f /usr/share/doc/brindletd/operating.md ||
    truth_fail "the guide or the alert rules it names are not installed where it says"
step "installed: /usr/share/doc/brindletd/operating.md and examples/alerts.yml"
[ "$(in_unit systemctl is-enabled brindletd-frontdoor brindletd-router brindletd-reboot.path | sort -u)" = enabled ] ||
    fail "units not enabled"
[ "$(in_unit stat -c '%a %U' /var/lib/brindletd)" = "700 brindletd" ] || fail "settings folder not 0700 brindletd"
FD=$(main_pid brindletd-frontdoor)
RT=$(main_pid brindletd-router)
[ "$(in_unit ps -o user= -p "$FD" | tr -d ' ')" = brindletd ] || fail "front door does not run as brindletd"
for f in CapEff CapPrm CapAmb CapBnd; do
    [ "$(caps "$FD" $f)" = 0000000000000400 ] || fail "front door $f is $(caps "$FD" $f), not CAP_NET_BIND_SERVICE"
done
in_unit grep -q '^NoNewPrivs:[[:space:]]*1' "/proc/$FD/status" || fail "front door may gain privileges"
in_unit id -nG brindletd | grep -qw i2c || fail "brindletd is not in the group i2c"
# The router's set also holds CAP_CHOWN (0x1): dnsmasq hands its pid file to its own user.
[ "$(caps "$RT" CapBnd)" = 00000000002034c3 ] || truth_fail "router bounding set is $(caps "$RT" CapBnd)"
step "front door runs as $(in_unit ps -o user= -p "$FD") with CapEff=CapPrm=CapAmb=CapBnd=0x400 (CAP_NET_BIND_SERVICE); router CapBnd=0x2034c3"

# ---- the operator's session: first visit, password, router setting ----
# The factory password every unit shares opens only the page to choose
# the unit's own: a save with it is refused, and a browser on a phone
# makes the first visit through that page.
[ "$(login $FACTORY)" = 303 ] || fail "factory password refused"
[ "$(http -b "$RUN/jar" -d dhcp_server=on "$URL/network/save")" = 403 ] || fail "the factory login saved"
in_unit test ! -e /var/lib/brindletd/netconfig.json || fail "the factory login wrote the setting"
mkdir "$RUN/first-visit"
tech python3 "$ROOT/tests/boot_browser.py" --base "$URL" --factory "$FACTORY" --password "$NEWPW" \
    --work "$RUN/first-visit" >"$RUN/first-visit.out" 2>&1 || fail "first visit: $(cat "$RUN/first-visit.out")"
in_unit test -f /var/lib/brindletd/netpassword || fail "password record missing"
step "first visit in a browser: the factory password opened only the choose page (axe: nothing serious), \
$NEWPW chosen, landed on \"$(sed -n 's/^chosen: //p' "$RUN/first-visit.out")\""
[ "$(login "$NEWPW")" = 303 ] || fail "the chosen password refused"
[ "$(http -b "$RUN/jar" -d dhcp_server=on "$URL/network/save")" = 200 ] || fail "saving the router setting"
grep -q '"dhcp_server_enabled": true' <(in_unit cat /var/lib/brindletd/netconfig.json) || fail "setting not saved"
step "logged in with the chosen password, saved the router setting"

# ---- reboot from the page ----
# The daemon must report the unit's own boot, not the host's.
plain() { tr -d '-' <<<"$1"; }
state=$(tech curl -s --max-time 5 "$URL/network/reboot-state")
[ "$state" = "{\"boot\":\"$(plain "$BOOT1")\",\"reboot\":\"none\"}" ] ||
    fail "reboot-state before the reboot is $state, the unit's boot is $BOOT1"
# A browser presses Reboot now and keeps the rebooting page open; that
# page alone decides the unit restarted and opens /status, which says so.
mkdir "$RUN/browser"
tech python3 "$ROOT/tests/boot_browser.py" --base "$URL" --password "$NEWPW" --work "$RUN/browser" \
    >"$RUN/browser.out" 2>&1 &
BROWSER=$!
end=$((SECONDS + 90))
until grep -q '^pressed$' "$RUN/browser.out"; do
    kill -0 $BROWSER 2>/dev/null && [ $SECONDS -lt $end ] || fail "browser: $(cat "$RUN/browser.out")"
    sleep 0.2
done
step "reboot-state named this boot ($state); a browser logged in and pressed Reboot now, the rebooting page is open"
end=$((SECONDS + 60))
while [ ! -s "$RUN/exits" ] && [ $SECONDS -lt $end ]; do sleep 0.2; done
[ "$(head -1 "$RUN/exits" 2>/dev/null)" = 133 ] || fail "the container did not reboot"
step "systemd rebooted the unit (nspawn exit 133, booting again)"
sleep 1
wait_booted 90
BOOT2=$(boot_id)
[ "$BOOT2" != "$BOOT1" ] || fail "same boot id after the reboot"
step "booted again with a new boot id ($BOOT2)"
rc=0
wait $BROWSER || rc=$?
BROWSER=
[ $rc = 0 ] || fail "browser: $(cat "$RUN/browser.out")"
step "the rebooting page saw the restart and opened /status: \"$(sed -n 's/^restarted: //p' "$RUN/browser.out")\""
state=$(tech curl -s --max-time 5 "$URL/network/reboot-state")
[ "$state" = "{\"boot\":\"$(plain "$BOOT2")\",\"reboot\":\"none\"}" ] ||
    fail "reboot-state after the reboot is $state, the unit's boot is $BOOT2"
step "reboot-state names the new boot ($state)"
[ "$(login $FACTORY)" = 403 ] || [ "$(login $FACTORY)" = 200 ] || fail "factory password still accepted"
[ "$(login "$NEWPW")" = 303 ] || fail "new password refused after the reboot"
step "the new password works after the reboot, the factory one no longer"
in_unit systemctl is-active brindletd-router >/dev/null &&
    in_unit test -e /run/netns/machrouter &&
    in_unit pgrep -x dnsmasq >/dev/null || fail "router role not running with its namespace and dnsmasq"
step "router role up after the reboot: namespace machrouter and dnsmasq running"

# ---- the DHCP router, as its client and its pages see it ----
# A client on the unit's network (the technician's namespace) takes a
# lease; the hook sets nothing, the address is put on by hand below.
tech busybox udhcpc -i eth0 -f -q -n -t 5 -T 1 -s /bin/true -x hostname:bootclient >"$RUN/udhcpc.out" 2>&1 ||
    truth_fail "no lease from the unit: $(cat "$RUN/udhcpc.out")"
LEASED=$(sed -n 's/.*lease of \([0-9.]*\) obtained.*/\1/p' "$RUN/udhcpc.out" | head -1)
CLIENT_MAC=$(ip -n $NS_H -o link show eth0 | sed -n 's/.*link\/ether \([0-9a-f:]*\) .*/\1/p')
step "a DHCP client on the unit's network took $LEASED ($CLIENT_MAC) from the unit"
if [ -n "$LEASED" ]; then
    ip -n $NS_H addr add "$LEASED/24" dev eth0
    page=$(tech curl -s --max-time 5 http://192.168.128.1/)
    json=$(tech curl -s --max-time 5 -H 'Accept: application/json' http://192.168.128.1/)
    metrics=$(tech curl -s --max-time 5 http://192.168.128.1/metrics)
    grep -q 'DHCP serving</p>' <<<"$page" && grep -qF "<tr><td>$LEASED</td><td>$CLIENT_MAC</td><td>bootclient</td>" <<<"$page" ||
        truth_fail "the router page does not say serving with the lease: $(grep -o 'DHCP[^<]*</p>' <<<"$page")"
    grep -qF '192.168.128.1/24' <<<"$page" || truth_fail "the router page's interfaces miss 192.168.128.1/24"
    grep -q '"dhcp_serving":true' <<<"$json" && grep -qF "{\"ip\":\"$LEASED\",\"mac\":\"$CLIENT_MAC\"" <<<"$json" ||
        truth_fail "the router JSON does not say serving with the lease: $json"
    grep -qx 'brindletd_dhcp_serving 1' <<<"$metrics" && grep -qx 'brindletd_leases 1' <<<"$metrics" ||
        truth_fail "the router's /metrics: $(grep -E '^brindletd_(dhcp_serving|leases) ' <<<"$metrics" | tr '\n' ' ')"
    step "router page \"DHCP serving\" with the lease listed, JSON dhcp_serving true, /metrics brindletd_dhcp_serving 1 and brindletd_leases 1"
    in_unit journalctl --no-pager -u brindletd-router -t dnsmasq -t dnsmasq-dhcp | grep -F "DHCPACK(eth0) $LEASED $CLIENT_MAC" >/dev/null ||
        truth_fail "journalctl -u brindletd-router -t dnsmasq -t dnsmasq-dhcp does not show the lease"
    step "journalctl -u brindletd-router -t dnsmasq -t dnsmasq-dhcp shows the DHCPACK"
fi
# dnsmasq's pid file is the router's own; a restart is ready as soon as
# dnsmasq serves: from the router's device up to systemd's "Started",
# by the journal's monotonic clock, well within the 2 s it would wait.
in_unit systemctl restart brindletd-router
took=$(in_unit journalctl --no-pager -o short-monotonic -u brindletd-router -n 60 | awk '
    { t = match($0, /[0-9]+\.[0-9]+/) ? substr($0, RSTART, RLENGTH) : "" }
    /brindletd: router up in netns/ { up = t }
    /Started brindletd-router/ && up != "" { took = t - up; up = "" }
    END { printf "%.2f", took }')
awk -v t="$took" 'BEGIN { exit !(t < 1) }' || truth_fail "the router was ready $took s after its device was up"
[ "$(in_unit cat /run/brindletd-router/dnsmasq.pid 2>/dev/null)" = "$(in_unit pgrep -x dnsmasq)" ] &&
    ! in_unit test -e /run/dnsmasq.pid || truth_fail "dnsmasq's pid file is not /run/brindletd-router/dnsmasq.pid alone"
chown=$(in_unit journalctl --no-pager -b -u brindletd-router | grep -i chown || true)
[ -z "$chown" ] || truth_fail "the router's journal: $(tail -1 <<<"$chown")"
step "router restart: ready $took s after its device was up; pid file /run/brindletd-router/dnsmasq.pid; no failed chown"
# The unit's administrators see into the router's namespace from a login
# shell (the container's own namespaces, as nsenter gives them).
netns_visible() {
    in_unit ip netns exec machrouter ip -4 -o addr >"$RUN/netns.out" 2>&1 &&
        grep -q ' 192.168.128.1/24 ' "$RUN/netns.out" ||
        truth_fail "ip netns exec machrouter ip addr from a login shell: $(cat "$RUN/netns.out")"
    step "ip netns exec machrouter ip addr from a login shell: $(awk '$4 ~ /^192/ {print $2, $4}' "$RUN/netns.out")"
}
netns_visible

# ---- upgrade ----
rc=0
[ -z "$UPKG" ] || wait "$UPKG" || rc=$?
UPKG=
[ $rc = 0 ] && [ -f "$UPGRADE_DEB" ] || { cat "$RUN/package-upgrade.log"; fail "building the upgrade package"; }
cp "$UPGRADE_DEB" "$MERGED/root/brindletd_${UPGRADE_VERSION}_amd64.deb"
FD_OLD=$(main_pid brindletd-frontdoor)
RT_OLD=$(main_pid brindletd-router)
in_unit apt-get install -y -q "/root/brindletd_${UPGRADE_VERSION}_amd64.deb" >"$RUN/apt-upgrade.log" 2>&1 ||
    { cat "$RUN/apt-upgrade.log"; fail "apt upgrade"; }
! grep -i 'warning' "$RUN/apt-upgrade.log" || truth_fail "the upgrade warns"
wait_active brindletd-frontdoor
wait_active brindletd-router
[ "$(main_pid brindletd-frontdoor)" != "$FD_OLD" ] || fail "front door not restarted by the upgrade"
[ "$(main_pid brindletd-router)" != "$RT_OLD" ] || fail "router not restarted by the upgrade"
wait_status_page
[ "$(login "$NEWPW")" = 303 ] || fail "password lost in the upgrade"
grep -q '"dhcp_server_enabled": true' <(in_unit cat /var/lib/brindletd/netconfig.json) || fail "setting lost in the upgrade"
step "upgraded to $UPGRADE_VERSION: both daemons restarted, password and setting kept, no warning"
check_version "$UPGRADE_VERSION"
netns_visible
# The same version again: the maintainer scripts run twice without harm.
in_unit apt-get install -y -q --reinstall "/root/brindletd_${UPGRADE_VERSION}_amd64.deb" >>"$RUN/apt-upgrade.log" 2>&1 ||
    { cat "$RUN/apt-upgrade.log"; fail "reinstall"; }
wait_active brindletd-frontdoor
step "reinstalled the same version: maintainer scripts idempotent"

# ---- a wrong interface, and the service password as a credential ----
active_within() { # unit seconds: 0 once active
    local end=$((SECONDS + $2))
    while [ $SECONDS -lt $end ]; do
        [ "$(in_unit systemctl is-active "$1" 2>/dev/null)" = active ] && return 0
        sleep 0.2
    done
    return 1
}
CREDPW=cred-pw-$RANDOM$RANDOM
FDD=$MERGED/etc/systemd/system/brindletd-frontdoor.service.d
RTD=$MERGED/etc/systemd/system/brindletd-router.service.d
in_unit sh -c "umask 077; mkdir -p /etc/brindletd; printf '%s\n' '$CREDPW' >/etc/brindletd/net-password"
printf '[Service]\nEnvironment=BRINDLET_IFACE=nosuch0\nLoadCredential=net-password:/etc/brindletd/net-password\n' \
    >"$FDD/zz-truth-test.conf"
in_unit systemctl daemon-reload
in_unit systemctl restart brindletd-frontdoor
wait_active brindletd-frontdoor
wait_status_page
in_unit journalctl --no-pager -u brindletd-frontdoor -n 20 | grep -F 'interface nosuch0 not found' >/dev/null ||
    truth_fail "no log line names the missing interface: $(in_unit journalctl --no-pager -u brindletd-frontdoor -n 3)"
grep -q 'has no interface nosuch0' "$RUN/body" || truth_fail "the status page does not name the missing interface"
step "BRINDLET_IFACE=nosuch0: the log and the status page name the missing interface"
[ "$(login "$CREDPW")" = 303 ] || truth_fail "the password given as a credential is refused"
seen=$(in_unit setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c 'systemctl show brindletd-frontdoor;
    cat /etc/brindletd/net-password /run/credentials/brindletd-frontdoor.service/net-password;
    journalctl --no-pager -u brindletd-frontdoor' 2>&1 || true)
! grep -qF "$CREDPW" <<<"$seen" || truth_fail "the user nobody can read the service password"
step "LoadCredential=net-password: that password logs in; nobody reads it (systemctl show, the files, the journal)"
rm "$FDD/zz-truth-test.conf"
in_unit rm -r /etc/brindletd

# ---- the settings folder moved by a drop-in, as the guide says ----
for d in "$FDD" "$RTD"; do
    printf '[Service]\nEnvironment=BRINDLET_CONFIG_DIR=/srv/brindlet-moved\nReadWritePaths=-/srv/brindlet-moved\n' \
        >"$d/zz-moved-test.conf"
done
in_unit systemctl daemon-reload
in_unit systemctl restart brindletd-frontdoor brindletd-router || true
if active_within brindletd-frontdoor 20 && active_within brindletd-router 20; then
    [ "$(in_unit stat -c '%a %U' /srv/brindlet-moved)" = "700 brindletd" ] || truth_fail "the moved folder is not 0700 brindletd"
    in_unit journalctl --no-pager -u brindletd-frontdoor -n 20 |
        grep -F 'settings folder /srv/brindlet-moved holds no settings, but /var/lib/brindletd does' >/dev/null ||
        truth_fail "no log line says where the settings are"
    step "BRINDLET_CONFIG_DIR=/srv/brindlet-moved: folder made 0700 brindletd, both units up, the log names /var/lib/brindletd"
else
    truth_fail "a moved settings folder: $(in_unit systemctl show -p Result -p ExecMainStatus brindletd-frontdoor | tr '\n' ' ')"
fi
rm "$FDD/zz-moved-test.conf" "$RTD/zz-moved-test.conf"
in_unit systemctl daemon-reload
in_unit systemctl restart brindletd-frontdoor brindletd-router
wait_active brindletd-frontdoor
wait_active brindletd-router
wait_status_page
[ "$(login "$NEWPW")" = 303 ] || fail "the password is not back with the package's folder"
step "drop-ins removed: both units back on /var/lib/brindletd"

# ---- stop during a long upload ----
cat >"$RUN/upload.py" <<'EOF'
import socket, sys, time
s = socket.create_connection((sys.argv[1], 80), timeout=20)
s.sendall(b"POST /network/login HTTP/1.1\r\nHost: bootunit\r\nContent-Length: 4000\r\n\r\npassword=" + b"x" * 1991)
open(sys.argv[2], "w").close()
time.sleep(2)
s.sendall(b"y" * 2000)
data = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    data += b
print(data.split(b"\r\n")[0].decode())
EOF
rm -f "$RUN/upload-started"
tech python3 "$RUN/upload.py" $UNIT_IP "$RUN/upload-started" >"$RUN/upload.out" 2>&1 &
UP=$!
while [ ! -e "$RUN/upload-started" ]; do sleep 0.05; done
in_unit systemctl stop brindletd-frontdoor
wait $UP || fail "upload client: $(cat "$RUN/upload.out")"
grep -q '^HTTP/1.1 ' "$RUN/upload.out" || fail "the upload got no answer: $(cat "$RUN/upload.out")"
[ "$(in_unit systemctl show -p ExecMainStatus --value brindletd-frontdoor)" = 0 ] || fail "front door exit status not 0"
in_unit journalctl -u brindletd-frontdoor --no-pager -n 20 | grep -q 'brindletd: stopped' || fail "no clean stop in the journal"
in_unit journalctl -u brindletd-frontdoor --no-pager -n 20 | grep -q 'Deactivated successfully' ||
    fail "journal does not show a clean exit"
step "systemctl stop during an upload: the upload was answered ($(cat "$RUN/upload.out")), exit 0 in the journal"
in_unit systemctl start brindletd-frontdoor
wait_active brindletd-frontdoor

# ---- watchdog ----
mkdir -p "$MERGED/etc/systemd/system/brindletd-frontdoor.service.d"
printf '[Service]\nWatchdogSec=3\nRestartSec=1\nEnvironment=BRINDLET_TEST_STALL_FILE=/run/brindletd-stall\n' \
    >"$MERGED/etc/systemd/system/brindletd-frontdoor.service.d/zz-watchdog-test.conf"
in_unit systemctl daemon-reload
in_unit systemctl restart brindletd-frontdoor
wait_active brindletd-frontdoor
FD_OLD=$(main_pid brindletd-frontdoor)
RESTARTS=$(in_unit systemctl show -p NRestarts --value brindletd-frontdoor)
in_unit touch /run/brindletd-stall
end=$((SECONDS + 30))
while ! in_unit journalctl -u brindletd-frontdoor --no-pager -n 30 | grep -q 'Watchdog timeout'; do
    [ $SECONDS -lt $end ] || fail "no watchdog timeout for a stalled loop"
    sleep 0.3
done
in_unit rm -f /run/brindletd-stall
end=$((SECONDS + 30))
while [ "$(in_unit systemctl show -p NRestarts --value brindletd-frontdoor)" = "$RESTARTS" ] ||
    [ "$(main_pid brindletd-frontdoor)" = "$FD_OLD" ]; do
    [ $SECONDS -lt $end ] || fail "the stalled daemon was not restarted"
    sleep 0.3
done
wait_active brindletd-frontdoor
wait_status_page
rm "$MERGED/etc/systemd/system/brindletd-frontdoor.service.d/zz-watchdog-test.conf"
in_unit systemctl daemon-reload
step "watchdog: the stalled accept loop was killed by systemd and restarted; /status answers again"

# ---- purge ----
rm -rf "$MERGED/etc/systemd/system/brindletd-frontdoor.service.d" "$MERGED/etc/systemd/system/brindletd-router.service.d"
in_unit apt-get purge -y -q brindletd >"$RUN/apt-purge.log" 2>&1 || { cat "$RUN/apt-purge.log"; fail "apt purge"; }
left=$(in_unit sh -c 'ls -d /var/lib/brindletd /run/brindletd /run/brindletd-router /lib/systemd/system/brindletd* /etc/systemd/system/*/brindletd* \
    /usr/sbin/brindletd /usr/lib/sysusers.d/brindletd.conf /usr/lib/tmpfiles.d/brindletd.conf /run/netns/machrouter 2>/dev/null;
    pgrep -x brindletd; pgrep -x dnsmasq; dpkg -l brindletd 2>/dev/null | grep "^[ir]"' || true)
[ -z "$left" ] || fail "purge left: $left"
# A system user stays: a later user given its UID would own its old files.
in_unit getent passwd brindletd >/dev/null || truth_fail "purge deleted the system user brindletd"
step "apt purge: no files, folder, process or namespace left; the system user brindletd kept"
[ -z "$FAILED" ] || fail "truth checks failed (above)"
step "boot test passed"
