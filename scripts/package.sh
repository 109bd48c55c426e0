#!/bin/bash
# Builds the Debian packages of the daemon, for amd64 and (cross-built
# with g++-aarch64-linux-gnu) arm64, and checks them with lintian and
# the installed units with `systemd-analyze security`:
#
#   bash scripts/package.sh [ARCH...]     # default: amd64 arm64
#
# Writes build/deb/brindletd_<version>_<arch>.deb. BRINDLET_DEB_VERSION
# builds under another version (a changelog entry on top, as for a
# test upgrade). Each architecture builds in a copy of the sources under
# build/deb/tree-<arch>, so the checkout stays clean.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$ROOT/build/deb
ARCHES=${*:-amd64 arm64}
mkdir -p "$OUT"

copy_tree() {
    local tree=$1
    rm -rf "$tree"
    mkdir -p "$tree"
    (cd "$ROOT" && tar -cf - CMakeLists.txt cmake debian dist docs examples src) | tar -C "$tree" -xf -
    if [ -n "${BRINDLET_DEB_VERSION:-}" ]; then
        {
            echo "brindletd ($BRINDLET_DEB_VERSION) unstable; urgency=medium"
            echo
            echo "  * Rebuilt as $BRINDLET_DEB_VERSION."
            echo
            echo " -- brindletd developers <brindletd@tarquell.example>  $(date -R)"
            echo
            cat "$tree/debian/changelog"
        } > "$tree/debian/changelog.new"
        mv "$tree/debian/changelog.new" "$tree/debian/changelog"
    fi
}

# The native build's library dependencies serve the cross build too.
native_shlibs() {
    local vars=$OUT/tree-amd64/debian/brindletd.substvars
    [ -f "$vars" ] || build amd64 >&2
    sed -n 's/^shlibs:Depends=//p' "$vars"
}

build() {
    local arch=$1 tree=$OUT/tree-$1
    copy_tree "$tree"
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
        (cd "$tree" && dpkg-buildpackage -b -us -uc --no-sign >"$OUT/build-$arch.log" 2>&1)
    else
        local deps
        deps=$(native_shlibs)
        (cd "$tree" && BRINDLET_SHLIBS_DEPENDS="$deps" \
            dpkg-buildpackage -b -us -uc --no-sign -a"$arch" -d >"$OUT/build-$arch.log" 2>&1)
    fi || { tail -40 "$OUT/build-$arch.log" >&2; echo "package: $arch build failed" >&2; exit 1; }
}

# The units as installed, rated by systemd: each must stay within its
# bound (exposure 0 to 10, lower is safer).
check_security() {
    local deb=$1 dir unit bound line level
    dir=$(mktemp -d)
    dpkg-deb -x "$deb" "$dir"
    for unit in brindletd-frontdoor.service:2.0 brindletd-router.service:4.0; do
        bound=${unit#*:}
        unit=${unit%%:*}
        line=$(SYSTEMD_LOG_LEVEL=err systemd-analyze security --offline=yes --root="$dir" \
            "$dir/lib/systemd/system/$unit" 2>&1 | grep 'Overall exposure level' || true)
        level=$(sed -n 's/.*: \([0-9.]*\) .*/\1/p' <<<"$line")
        echo "package: $unit exposure ${level:-?} (bound $bound)"
        if [ -z "$level" ] || awk -v l="$level" -v b="$bound" 'BEGIN { exit !(l > b) }'; then
            echo "package: $unit is rated above $bound" >&2
            status=1
        fi
    done
    rm -rf "$dir"
}

status=0
for arch in $ARCHES; do
    build "$arch"
    version=$(cd "$OUT/tree-$arch" && dpkg-parsechangelog -S Version)
    deb=$OUT/brindletd_${version}_$arch.deb
    [ -f "$deb" ] || { echo "package: $deb missing" >&2; exit 1; }
    echo "package: $deb"
    if command -v lintian >/dev/null; then
        if ! lintian --fail-on error,warning "$deb"; then
            echo "package: lintian found errors or warnings in $deb" >&2
            status=1
        fi
    fi
    if command -v systemd-analyze >/dev/null; then
        check_security "$deb"
    fi
done
exit $status
