#!/bin/bash
# The arm64 Debian package on an AArch64 kernel with systemd as PID 1: a
# Debian 12 arm64 system made once with mmdebstrap (cached beside the amd64
# tree in /var/cache/brindlet-boot), booted under qemu-system-aarch64
# (emulated, no KVM), the arm64 package installed with apt, and the same
# story as the amd64 boot test told from outside (scripts/boot-story.sh):
# status checked against the system, least privilege, login, the router
# role leasing an address to a DHCP client on the machine network, a
# reboot pressed in a browser, an upgrade keeping the settings, a purge
# leaving nothing. Run as root; prints each step with its time.
#
#   bash scripts/test-boot-arm64.sh
#
# The unit has two network cards. The first is qemu's user-mode network,
# isolated (restrict=on), carrying only ssh from the test (a key made per
# run) through a port forward on the loopback of the test's namespace. The
# second is the machine network: a tap device in the namespace bba-h-PID (the
# technician's side, 10.77.0.1; the unit is 10.77.0.2), where curl,
# Chromium and the DHCP client run. qemu itself runs there, so nothing
# of the guest touches the machine's own network namespace.
#
# The arm64 tree's maintainer scripts run under qemu-user through a
# binfmt_misc handler registered in a private binfmt_misc instance, inside
# a user and mount namespace of the build alone (Linux 6.7 and later): the
# machine's own binfmt_misc is never touched.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${BRINDLET_BOOT_CACHE:-/var/cache/brindlet-boot}
TREE=$CACHE/bookworm-arm64
MIRROR=${BRINDLET_BOOT_MIRROR:-http://deb.debian.org/debian}
INCLUDE=systemd,systemd-sysv,udev,dbus,iproute2,libpam-systemd,dnsmasq-base,procps,openssh-server,kmod,initramfs-tools,linux-image-arm64
NS_H=bba-h-$$
UNIT_IP=10.77.0.2
TECH_IP=10.77.0.1
URL=http://$UNIT_IP
SSH_PORT=2222
MAC_MGMT=52:54:00:0a:00:02
MAC_LAN=52:54:00:4d:00:02
START=$(date +%s.%N)
RUN=$(mktemp -d /tmp/brindlet-boot-arm64-XXXXXX)
QEMU_PID=
BROWSER=

step() { printf '[%7.1fs] %s\n' "$(awk -v a="$START" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')" "$*"; }
fail() {
    step "FAIL: $*"
    [ -f "$RUN/console.log" ] && tail -20 "$RUN/console.log" >&2
    in_unit journalctl --no-pager -n 40 -u brindletd-frontdoor -u brindletd-router >&2 || true
    [ -n "${BRINDLET_BOOT_DEBUG:-}" ] && { echo "ssh: ip netns exec $NS_H ssh ${SSH_OPTS[*]} root@127.0.0.1"; sleep 900; }
    exit 1
}

cleanup() {
    set +e
    if [ -n "$BROWSER" ]; then
        kill -TERM "$BROWSER" 2>/dev/null
        wait "$BROWSER" 2>/dev/null
    fi
    [ -S "$RUN/ssh.ctl" ] && tech ssh "${SSH_OPTS[@]}" -O exit root@127.0.0.1 >/dev/null 2>&1
    if [ -n "$QEMU_PID" ]; then
        kill -TERM "$QEMU_PID" 2>/dev/null
        wait "$QEMU_PID" 2>/dev/null
    fi
    if [ -n "${UDHCPC:-}" ]; then
        kill "$UDHCPC" 2>/dev/null
        wait "$UDHCPC" 2>/dev/null
    fi
    ip netns del $NS_H 2>/dev/null
    mountpoint -q "$RUN/root" && umount "$RUN/root"
    rm -rf "$RUN"
}
trap cleanup EXIT

# ---- the cached arm64 tree, kernel and small initramfs ----
# Debian's default initramfs holds every storage module and is built twice
# under emulation (20 minutes and more); the unit's disk is virtio, so the
# initramfs takes only what mounts it.
tree_setup_hook() {
    mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/etc/initramfs-tools/hooks"
    printf 'MODULES=list\n' >"$1/etc/initramfs-tools/conf.d/brindlet-boot.conf"
    cat >"$1/etc/initramfs-tools/hooks/brindlet-boot" <<'EOF'
#!/bin/sh
[ "$1" = prereqs ] && exit 0
. /usr/share/initramfs-tools/hook-functions
for m in virtio_pci virtio_blk ext4; do
    manual_add_modules $m
    echo $m >>"$DESTDIR/conf/modules"
done
EOF
    chmod 755 "$1/etc/initramfs-tools/hooks/brindlet-boot"
}
tree_customize_hook() {
    local t=$1
    # Two cards, named by their addresses: mgmt0 carries the test's ssh,
    # lan0 is the machine network.
    mkdir -p "$t/etc/systemd/network"
    printf '[Match]\nMACAddress=%s\n[Link]\nNamePolicy=\nName=mgmt0\n' $MAC_MGMT >"$t/etc/systemd/network/10-mgmt0.link"
    printf '[Match]\nMACAddress=%s\n[Link]\nNamePolicy=\nName=lan0\n' $MAC_LAN >"$t/etc/systemd/network/10-lan0.link"
    printf '[Match]\nName=mgmt0\n[Network]\nAddress=10.0.2.15/24\nLinkLocalAddressing=no\nIPv6AcceptRA=no\n' \
        >"$t/etc/systemd/network/20-mgmt0.network"
    printf '[Match]\nName=lan0\n[Network]\nAddress=%s/24\nLinkLocalAddressing=no\nIPv6AcceptRA=no\n' $UNIT_IP \
        >"$t/etc/systemd/network/20-lan0.network"
    chroot "$t" systemctl enable systemd-networkd.service >/dev/null 2>&1
    # Timers that would start apt or scrubs in the middle of a test.
    for u in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer man-db.timer; do
        ln -sf /dev/null "$t/etc/systemd/system/$u"
    done
    printf '/dev/vda / ext4 rw,noatime 0 0\n' >"$t/etc/fstab"
    mkdir -p "$t/root/.ssh"
    chmod 700 "$t/root/.ssh"
    printf 'UseDNS no\n' >"$t/etc/ssh/sshd_config.d/brindlet-boot.conf"
}
build_tree() {
    local go=$RUN/binfmt-go pid
    rm -rf "$TREE" "$TREE.tmp"
    mkdir -p "$CACHE"
    mkfifo "$go"
    # mmdebstrap runs a hook file with the tree as its argument.
    for h in setup customize; do
        {
            echo '#!/bin/bash'
            echo 'set -e'
            declare -p MAC_MGMT MAC_LAN UNIT_IP
            declare -f tree_${h}_hook
            echo "tree_${h}_hook \"\$1\""
        } >"$RUN/$h-hook"
        chmod 755 "$RUN/$h-hook"
    done
    # A user namespace mapping the machine's first 65536 ids onto
    # themselves (so the tree's files keep their owners), with a mount
    # namespace holding a binfmt_misc of its own.
    unshare --user --mount --pid --fork --propagation private -- bash -c '
        read -r _ <"$1" || exit 1
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || exit 1
        printf "%s" ":qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64-static:F" \
            >/proc/sys/fs/binfmt_misc/register || exit 1
        shift
        exec "$@"' bash "$go" \
        mmdebstrap --mode=root --arch=arm64 --variant=minbase --include="$INCLUDE" \
        --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
        --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/brindletd/*' \
        --hook-dir=/usr/share/mmdebstrap/hooks/eatmydata \
        --setup-hook="$RUN/setup-hook" --customize-hook="$RUN/customize-hook" \
        bookworm "$TREE.tmp" "$MIRROR" >"$RUN/mmdebstrap.log" 2>&1 &
    pid=$!
    while [ "$(readlink /proc/$pid/ns/user)" = "$(readlink /proc/self/ns/user)" ]; do
        kill -0 $pid 2>/dev/null || break
        sleep 0.05
    done
    echo "0 0 65536" >/proc/$pid/uid_map
    echo "0 0 65536" >/proc/$pid/gid_map
    echo go >"$go"
    wait $pid || { tail -30 "$RUN/mmdebstrap.log"; fail "mmdebstrap"; }
    mv "$TREE.tmp" "$TREE"
}
# The tree is rebuilt when what makes it changes.
TREE_KEY=$( {
    echo "$INCLUDE"
    declare -f tree_setup_hook tree_customize_hook build_tree
} | sha256sum | cut -c1-16)
if [ ! -f "$TREE.stamp" ] || [ "$(cat "$TREE.stamp")" != "$TREE_KEY" ]; then
    step "building the Debian 12 arm64 tree with mmdebstrap under qemu-user (once)"
    build_tree
    echo "$TREE_KEY" >"$TREE.stamp"
fi
KERNEL=$(ls "$TREE"/boot/vmlinuz-* | tail -1)
INITRD=$(ls "$TREE"/boot/initrd.img-* | tail -1)
step "arm64 tree ready ($TREE, $(du -sm "$TREE" | cut -f1) MB; kernel $(basename "$KERNEL"), initramfs $(du -k "$INITRD" | cut -f1) KB)"
[ -n "${BRINDLET_BOOT_TREE_ONLY:-}" ] && exit 0

# ---- the packages: this tree's, and a rebuild of it for the upgrade ----
# BRINDLET_BOOT_DEB names an arm64 package already built; "built" is the
# one scripts/package.sh just wrote for this tree.
DEB=${BRINDLET_BOOT_DEB:-}
if [ "$DEB" = built ]; then
    DEB=$ROOT/build/deb/brindletd_$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)_arm64.deb
    [ -f "$DEB" ] || fail "no package at $DEB"
elif [ -z "$DEB" ]; then
    bash "$ROOT/scripts/package.sh" arm64 >"$RUN/package.log" 2>&1 || { cat "$RUN/package.log"; fail "package build"; }
    DEB=$(sed -n 's/^package: \(.*_arm64\.deb\)$/\1/p' "$RUN/package.log" | tail -1)
fi
[ "$(dpkg-deb -f "$DEB" Architecture)" = arm64 ] || fail "$DEB is not an arm64 package"
# BRINDLET_BOOT_BREAK=NAME installs a package or unit broken on purpose,
# to watch the step that checks the rule fail:
#   root-frontdoor  the front door runs as root with every capability
#   wrong-iface     the front door is told the management card is its own
#   netns-hidden    the router unit without its system-wide namespace mount
#   no-reboot-path  the reboot request is never acted upon
#   upgrade-loses   the upgrade deletes the password record
#   purge-leaves    the purge keeps the settings folder and the user
BREAK=${BRINDLET_BOOT_BREAK:-}
if [ -n "$BREAK" ]; then
    mkdir -p "$RUN/broken"
    dpkg-deb -R "$DEB" "$RUN/broken/pkg"
    fd_unit=$RUN/broken/pkg/lib/systemd/system/brindletd-frontdoor.service
    case "$BREAK" in
    root-frontdoor) sed -i -e 's/^User=.*/User=root/' -e '/^CapabilityBoundingSet=/d' -e '/^AmbientCapabilities=/d' "$fd_unit" ;;
    netns-hidden) sed -i '/^ExecStartPost=\|^ExecStop=\|^ExecStopPost=/d' "$RUN/broken/pkg/lib/systemd/system/brindletd-router.service" ;;
    no-reboot-path) sed -i 's|^PathExists=.*|PathExists=/run/brindletd/never|' "$RUN/broken/pkg/lib/systemd/system/brindletd-reboot.path" ;;
    upgrade-loses) sed -i '1a rm -f /var/lib/brindletd/netpassword' "$RUN/broken/pkg/DEBIAN/preinst" ;;
    purge-leaves) sed -i 's|rm -rf /var/lib/brindletd|true|; s|userdel brindletd|true|' "$RUN/broken/pkg/DEBIAN/postrm" ;;
    wrong-iface) ;;
    *) fail "no break named $BREAK" ;;
    esac
    if [ "$BREAK" != upgrade-loses ]; then
        DEB=$RUN/broken/$(basename "$DEB")
        dpkg-deb -b --root-owner-group "$RUN/broken/pkg" "$DEB" >/dev/null
    fi
    step "BROKEN on purpose: $BREAK"
fi
VERSION=$(dpkg-deb -f "$DEB" Version)
UPGRADE_VERSION=$VERSION+rebuild1
UPGRADE_DEB=brindletd_${UPGRADE_VERSION}_arm64.deb
mkdir "$RUN/re"
if [ "$BREAK" = upgrade-loses ]; then cp -a "$RUN/broken/pkg" "$RUN/re/pkg"; else dpkg-deb -R "$DEB" "$RUN/re/pkg"; fi
sed -i "s/^Version: .*/Version: $UPGRADE_VERSION/" "$RUN/re/pkg/DEBIAN/control"
dpkg-deb -b --root-owner-group "$RUN/re/pkg" "$RUN/re/$UPGRADE_DEB" >/dev/null
step "packages: $(basename "$DEB") and $UPGRADE_DEB"

# ---- this run's disk: the tree, the packages, a key for ssh ----
ssh-keygen -q -t ed25519 -N '' -C brindlet-boot -f "$RUN/key"
mkdir -p "$RUN/upper" "$RUN/work" "$RUN/root"
mount -t overlay overlay -o "lowerdir=$TREE,upperdir=$RUN/upper,workdir=$RUN/work" "$RUN/root"
install -m 600 "$RUN/key.pub" "$RUN/root/root/.ssh/authorized_keys"
cp "$DEB" "$RUN/re/$UPGRADE_DEB" "$RUN/root/root/"
echo bootunit >"$RUN/root/etc/hostname"
# The operator's settings for this unit, in drop-ins, before the install.
mkdir -p "$RUN/root/etc/systemd/system/brindletd-frontdoor.service.d" \
    "$RUN/root/etc/systemd/system/brindletd-router.service.d"
printf '[Service]\nEnvironment=BRINDLET_IFACE=%s\n' "$([ "$BREAK" = wrong-iface ] && echo mgmt0 || echo lan0)" \
    >"$RUN/root/etc/systemd/system/brindletd-frontdoor.service.d/unit.conf"
printf '[Service]\nEnvironment=BRINDLET_PARENT_IFACE=lan0\n' \
    >"$RUN/root/etc/systemd/system/brindletd-router.service.d/unit.conf"
mke2fs -q -t ext4 -L bootunit -E root_owner=0:0 -d "$RUN/root" "$RUN/disk.img" 3G >"$RUN/mke2fs.log" 2>&1 ||
    fail "mke2fs of the unit's disk"
umount "$RUN/root"
rm -rf "$RUN/upper" "$RUN/work"
step "disk image made ($(du -m "$RUN/disk.img" | cut -f1) MB used)"

# ---- the machine network, the boot ----
ip netns del $NS_H 2>/dev/null || true
ip netns add $NS_H
ip -n $NS_H link set lo up
ip -n $NS_H tuntap add dev tapm mode tap
ip -n $NS_H addr add $TECH_IP/24 dev tapm
ip -n $NS_H link set tapm up
SSH_OPTS=(-i "$RUN/key" -p $SSH_PORT -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
    -o LogLevel=ERROR -o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=2 -o ServerAliveCountMax=3
    -o ControlMaster=auto -o "ControlPath=$RUN/ssh.ctl" -o ControlPersist=600)
boot_unit() {
    ip netns exec $NS_H qemu-system-aarch64 -M virt -cpu cortex-a57 -m 1024 -smp 2 \
        -kernel "$KERNEL" -initrd "$INITRD" \
        -append "root=/dev/vda rw console=ttyAMA0 systemd.show_status=0" \
        -drive "file=$RUN/disk.img,format=raw,if=none,id=disk,cache=unsafe" -device virtio-blk-pci,drive=disk \
        -netdev "user,id=mgmt,restrict=on,hostfwd=tcp:127.0.0.1:$SSH_PORT-:22" \
        -device virtio-net-pci,netdev=mgmt,mac=$MAC_MGMT,romfile= \
        -netdev tap,id=lan,ifname=tapm,script=no,downscript=no \
        -device virtio-net-pci,netdev=lan,mac=$MAC_LAN,romfile= \
        -display none -monitor none -serial "file:$RUN/console.log" </dev/null >"$RUN/qemu.log" 2>&1 &
    QEMU_PID=$!
}
in_unit() {
    kill -0 "$QEMU_PID" 2>/dev/null || return 1
    tech ssh "${SSH_OPTS[@]}" root@127.0.0.1 -- "$(printf '%q ' "$@")"
}
kernel_boots() { grep -c 'Booting Linux on physical CPU' "$RUN/console.log" 2>/dev/null || true; }

# shellcheck source=scripts/boot-story.sh
. "$ROOT/scripts/boot-story.sh"
UNIT_IFACE=lan0
TECH_IFACE=tapm
UNIT_HOST=bootunit
FACTORY=6093
NEWPW=boot-test-pw-42
# A boot takes 30 to 80 s on an idle 2-core machine; a machine busy with
# other work can make it several times that.
REBOOT_WAIT=${BRINDLET_BOOT_WAIT:-480}

boot_unit
wait_booted "$REBOOT_WAIT"
BOOT1=$(boot_id)
step "booted: systemd is PID 1 of an AArch64 kernel ($(in_unit uname -rm)), boot $BOOT1"
[ "$(in_unit ps -o comm= -p 1)" = systemd ] || fail "PID 1 of the unit is not systemd"
[ "$(in_unit uname -m)" = aarch64 ] || fail "the unit's kernel is not AArch64"

# ---- the story ----
story_install "/root/$(basename "$DEB")"
# e_machine of the installed program: 0xb7, AArch64.
[ "$(in_unit od -An -tx1 -j18 -N2 /usr/sbin/brindletd | tr -d ' ')" = b700 ] ||
    fail "the installed daemon is not an AArch64 program"
story_status
story_privilege
story_operator
story_reboot_press "$BOOT1"
end=$((SECONDS + REBOOT_WAIT))
while [ "$(kernel_boots)" -lt 2 ]; do
    kill -0 "$QEMU_PID" 2>/dev/null && [ $SECONDS -lt $end ] || fail "the unit did not reboot"
    sleep 0.5
done
step "systemd rebooted the unit (its kernel is booting again)"
tech ssh "${SSH_OPTS[@]}" -O exit root@127.0.0.1 >/dev/null 2>&1 || true
wait_booted "$REBOOT_WAIT"
BOOT2=$(boot_id)
[ "$BOOT2" != "$BOOT1" ] || fail "same boot id after the reboot"
step "booted again with a new boot id ($BOOT2)"
story_rebooted "$BOOT2"
story_lease
story_netns_visible
story_upgrade "/root/$UPGRADE_DEB" "$UPGRADE_VERSION"
story_netns_visible
story_purge
step "arm64 boot test passed"
