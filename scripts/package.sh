#!/bin/bash
# Builds the Debian packages of the daemon, for amd64 and (cross-built
# with g++-aarch64-linux-gnu) arm64, and checks them with lintian:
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
    (cd "$ROOT" && tar -cf - CMakeLists.txt cmake debian dist docs src) | tar -C "$tree" -xf -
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
done
exit $status
