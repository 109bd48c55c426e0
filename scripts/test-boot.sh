#!/bin/bash
# The Debian package in a really booted Debian 12: a root file system made
# once with mmdebstrap (cached in /var/cache/brindlet-boot), booted with
# systemd as PID 1 by systemd-nspawn on a fresh overlay, the amd64 package
# installed with apt, and the unit used from outside over a veth: status,
# the daemon's user and capabilities, login, password change, the router
# setting, a real reboot, an upgrade, a stop during an upload, the
# watchdog, and a purge that leaves nothing. Run as root; prints each step
# with its time.
#
#   bash scripts/test-boot.sh
#
# Networks: only the namespaces bbt-c (the container's) and bbt-h (the
# technician's) and the veth between them, made and removed here, on
# 10.77.0.0/24.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${BRINDLET_BOOT_CACHE:-/var/cache/brindlet-boot}
TREE=$CACHE/bookworm-amd64
INCLUDE=systemd,systemd-sysv,dbus,iproute2,libpam-systemd,dnsmasq-base,procps
MIRROR=${BRINDLET_BOOT_MIRROR:-http://deb.debian.org/debian}
NS_C=bbt-c
NS_H=bbt-h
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

step() { printf '[%7.1fs] %s\n' "$(awk -v a="$START" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')" "$*"; }
fail() {
    step "FAIL: $*"
    [ -f "$RUN/console.log" ] && tail -20 "$RUN/console.log" >&2
    in_unit journalctl --no-pager -n 40 -u brindletd-frontdoor -u brindletd-router >&2 || true
    # For a look inside: nsenter -t <the container's PID 1> -a
    [ -n "${BRINDLET_BOOT_DEBUG:-}" ] && { echo "unit init: $(unit_init)"; sleep 900; }
    exit 1
}

cleanup() {
    set +e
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

# ---- the packages: this tree's, and a rebuild of it for the upgrade ----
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
UPGRADE_VERSION=$VERSION+rebuild1
mkdir "$RUN/re"
dpkg-deb -R "$DEB" "$RUN/re/pkg"
sed -i "s/^Version: .*/Version: $UPGRADE_VERSION/" "$RUN/re/pkg/DEBIAN/control"
dpkg-deb -b --root-owner-group "$RUN/re/pkg" "$RUN/re/brindletd_${UPGRADE_VERSION}_amd64.deb" >/dev/null
step "packages: $(basename "$DEB") and brindletd_${UPGRADE_VERSION}_amd64.deb"

# ---- a clean system on an overlay, its network, its boot loop ----
mkdir -p "$RUN/upper" "$RUN/work" "$MERGED"
mount -t overlay overlay -o "lowerdir=$TREE,upperdir=$RUN/upper,workdir=$RUN/work" "$MERGED"
cp "$DEB" "$RUN/re/brindletd_${UPGRADE_VERSION}_amd64.deb" "$MERGED/root/"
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
# shellcheck source=scripts/boot-story.sh
. "$ROOT/scripts/boot-story.sh"
UNIT_IFACE=eth0
TECH_IFACE=eth0
UNIT_HOST=bootunit

wait_booted 90
BOOT1=$(boot_id)
step "booted: systemd is PID 1 of the unit (boot $BOOT1)"

# ---- install, status, least privilege, the operator's session ----
story_install "/root/$(basename "$DEB")"
story_status
story_privilege
story_operator

# ---- reboot from the page ----
story_reboot_press "$BOOT1"
end=$((SECONDS + 60))
while [ ! -s "$RUN/exits" ] && [ $SECONDS -lt $end ]; do sleep 0.2; done
[ "$(head -1 "$RUN/exits" 2>/dev/null)" = 133 ] || fail "the container did not reboot"
step "systemd rebooted the unit (nspawn exit 133, booting again)"
sleep 1
wait_booted 90
BOOT2=$(boot_id)
[ "$BOOT2" != "$BOOT1" ] || fail "same boot id after the reboot"
step "booted again with a new boot id ($BOOT2)"
story_rebooted "$BOOT2"
story_lease
story_netns_visible

# ---- upgrade ----
story_upgrade "/root/brindletd_${UPGRADE_VERSION}_amd64.deb" "$UPGRADE_VERSION"
story_netns_visible
# The same version again: the maintainer scripts run twice without harm.
in_unit apt-get install -y -q --reinstall "/root/brindletd_${UPGRADE_VERSION}_amd64.deb" >>"$RUN/apt-upgrade.log" 2>&1 ||
    { cat "$RUN/apt-upgrade.log"; fail "reinstall"; }
wait_active brindletd-frontdoor
step "reinstalled the same version: maintainer scripts idempotent"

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
story_purge
step "boot test passed"
