#!/bin/sh
# Cross-builds brindletd and its unit tests for AArch64 in the shipped
# (Release) configuration, runs the unit tests under qemu-user, then starts
# the AArch64 daemon under qemu in a private network and mount namespace
# and checks that it answers on port 80.
#
#   scripts/test-aarch64.sh [build-dir [cmake-option...]]
#
# The build folder defaults to build/aarch64; further options go to cmake.
#
# Needs root (for the namespace) and the Debian packages
# g++-aarch64-linux-gnu, qemu-user-static, googletest, cmake, curl, iproute2
# (readelf comes with the compilers' binutils).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/aarch64}
[ $# -gt 0 ] && shift
SYSROOT=/usr/aarch64-linux-gnu
QEMU=qemu-aarch64-static
JOBS=${JOBS:-2}
PATH=$PATH:/usr/sbin:/sbin

fail() {
    echo "test-aarch64: $*" >&2
    exit 1
}

for tool in aarch64-linux-gnu-g++ $QEMU cmake ctest curl ip unshare; do
    command -v "$tool" >/dev/null 2>&1 || fail "missing $tool"
done
[ -d "$SYSROOT/lib" ] || fail "missing AArch64 libraries in $SYSROOT"

cmake -S "$ROOT" -B "$BUILD" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBRINDLET_TESTS=ON "$@"
cmake --build "$BUILD" -j"$JOBS"

# Tests that qemu-user cannot carry (namespaces made through clone flags,
# FUSE) look at this and skip themselves with a reason.
BRINDLET_UNDER_QEMU=1
export BRINDLET_UNDER_QEMU
ctest --test-dir "$BUILD" -L unit -j"$JOBS" --output-on-failure --timeout 300

# End to end: the AArch64 daemon on port 80 of a private namespace.
BIN=$BUILD/brindletd
readelf -h "$BIN" | grep -q "Machine:.*AArch64" || fail "$BIN is not an AArch64 binary"
WORK=$(mktemp -d /tmp/brindlet-aarch64-XXXXXX)
trap 'rm -rf "$WORK"' EXIT INT TERM
export BIN WORK QEMU SYSROOT

unshare -n -m sh -eu -c '
    mount --make-rprivate /
    mount -t tmpfs brindlet-run /run   # ip netns writes here: keep it private
    ip link set lo up

    # Front door: GET / is answered by the daemon itself.
    BRINDLET_CONFIG_DIR=$WORK/config BRINDLET_PLATE_DEV=$WORK/no-plate \
        BRINDLET_UNIT_NAME=qemu-unit "$QEMU" -L "$SYSROOT" "$BIN" \
        2>"$WORK/frontdoor.log" &
    pid=$!
    tries=0
    code=
    while [ $tries -lt 60 ]; do
        kill -0 $pid 2>/dev/null || break
        code=$(curl -s -o "$WORK/body" -w "%{http_code}" --max-time 5 \
            http://127.0.0.1/ || true)
        [ "$code" = 200 ] && break
        tries=$((tries + 1))
        sleep 0.5
    done
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
    printf "Tarquell\n" >"$WORK/expected"
    if [ "$code" != 200 ] || ! cmp -s "$WORK/body" "$WORK/expected"; then
        echo "test-aarch64: GET / gave status ${code:-none}, body:" >&2
        od -c "$WORK/body" >&2 2>/dev/null || true
        echo "daemon log:" >&2
        cat "$WORK/frontdoor.log" >&2
        exit 1
    fi
    grep -q "^brindletd: role=frontdoor unit=qemu-unit " "$WORK/frontdoor.log" || {
        echo "test-aarch64: front door start line missing:" >&2
        cat "$WORK/frontdoor.log" >&2
        exit 1
    }
    echo "test-aarch64: front door answered GET / with Tarquell"

    # Router role with the setting off: it says so and stays up, idle.
    BRINDLET_ROLE=router BRINDLET_CONFIG_DIR=$WORK/config \
        BRINDLET_PLATE_DEV=$WORK/no-plate "$QEMU" -L "$SYSROOT" "$BIN" \
        2>"$WORK/router.log" &
    pid=$!
    tries=0
    while [ $tries -lt 60 ] && ! grep -q "router disabled" "$WORK/router.log"; do
        tries=$((tries + 1))
        sleep 0.5
    done
    alive=0
    kill -0 $pid 2>/dev/null && alive=1
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
    if [ $alive != 1 ] || \
       ! grep -q "^brindletd: router disabled; device absent$" "$WORK/router.log"; then
        echo "test-aarch64: router role did not idle; daemon log:" >&2
        cat "$WORK/router.log" >&2
        exit 1
    fi
    echo "test-aarch64: router role idles while the setting is off"
'
echo "test-aarch64: all passed"
