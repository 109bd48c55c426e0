#!/bin/sh
# Installs the release build into a temporary folder (DESTDIR, prefix /usr
# as on a unit), checks the layout and has systemd check both units.
#
#   scripts/test-install.sh [build-dir [cmake-option...]]
#
# The build folder defaults to build/install; further options go to cmake.
#
# Needs the Debian package systemd (for systemd-analyze).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/install}
[ $# -gt 0 ] && shift
JOBS=${JOBS:-2}
UNITS="brindletd-frontdoor.service brindletd-router.service"

fail() {
    echo "test-install: $*" >&2
    exit 1
}

command -v systemd-analyze >/dev/null 2>&1 || fail "missing systemd-analyze"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBRINDLET_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr "$@"
cmake --build "$BUILD" -j"$JOBS" --target brindletd

DEST=$(mktemp -d /tmp/brindlet-install-XXXXXX)
trap 'rm -rf "$DEST"' EXIT INT TERM
DESTDIR=$DEST cmake --install "$BUILD"

[ -x "$DEST/usr/sbin/brindletd" ] || fail "usr/sbin/brindletd missing"
for unit in $UNITS; do
    file=$DEST/usr/lib/systemd/system/$unit
    [ -f "$file" ] || fail "usr/lib/systemd/system/$unit missing"
    grep -qx "ExecStart=/usr/sbin/brindletd" "$file" || \
        fail "$unit does not start /usr/sbin/brindletd"
    ! grep -v "^#" "$file" | grep -q "@[A-Z_]*@" || fail "$unit has an unfilled placeholder"
done
echo "test-install: layout:"
(cd "$DEST" && find . -type f | sort | sed 's/^\./    /')

# With the tree as root, systemd resolves ExecStart to the installed binary.
# The targets the units name must be found there too: copy the machine's
# (links would point outside the root).
for dir in /usr/lib/systemd/system /lib/systemd/system; do
    [ -f "$dir/multi-user.target" ] || continue
    for target in "$dir"/*.target; do
        [ -e "$DEST/usr/lib/systemd/system/${target##*/}" ] || \
            cp "$target" "$DEST/usr/lib/systemd/system/"
    done
    break
done
# So must the system's programs the units run besides the daemon (the
# router's nsenter and sh): the machine's copies stand in.
for unit in $UNITS; do
    sed -n 's/^Exec[A-Za-z]*=[-+@!:]*\(\/[^ ]*\).*/\1/p' "$DEST/usr/lib/systemd/system/$unit"
done | sort -u | while read -r prog; do
    [ -e "$DEST$prog" ] || install -D "$prog" "$DEST$prog"
done
out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --root="$DEST" $UNITS 2>&1) || {
    echo "$out" >&2
    fail "systemd-analyze verify rejected the units"
}
# verify reports problems as messages even when it exits 0.
if [ -n "$out" ]; then
    echo "$out" >&2
    fail "systemd-analyze verify reported problems"
fi
echo "test-install: systemd-analyze verify accepts $UNITS"
echo "test-install: all passed"
