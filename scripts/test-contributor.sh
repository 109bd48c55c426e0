#!/bin/bash
# The contributor's path, from a copy of the tracked tree under /tmp:
# the plain build and ctest as an ordinary user (nobody), who gets the
# unit tests and one line saying the end-to-end tests need root; then, as
# root, the guide's test from that same copy, since a checkout under /tmp
# must work as well as one elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "test-contributor: run as root (it switches to the user nobody)" >&2; exit 1; }
tree=$(mktemp -d /tmp/brindlet-contributor-XXXXXX)
trap 'rm -rf "$tree"' EXIT
if git rev-parse --git-dir >/dev/null 2>&1; then
    git ls-files -z | xargs -0 cp --parents -t "$tree"
else
    tar --exclude=./build -cf - . | tar -xf - -C "$tree"
fi
chmod 755 "$tree"
chown -R nobody:nogroup "$tree"
echo "== as nobody in $tree: cmake -S . -B build && cmake --build build && ctest --test-dir build"
out="$tree/ctest.out"
runuser -u nobody -- env HOME="$tree" bash -c '
    cd "$1" && cmake -S . -B build >cmake.out && cmake --build build -j"$2" >build.out 2>&1 ||
        { tail -40 cmake.out build.out; exit 1; }
    grep "Skipped: " cmake.out
    ctest --test-dir build -j"$2" --output-on-failure >"$3" 2>&1; rc=$?
    tail -25 "$3"; exit $rc' sh "$tree" "$(nproc)" "$out"
grep -q 'end_to_end_tests_need_root .*Skipped' "$out" ||
    { echo "test-contributor: the skipped end-to-end tests were not named" >&2; exit 1; }
echo "== as root, the guide's test from $tree"
unshare -n -m /usr/bin/python3 "$tree/tests/app_test.py" --bin "$tree/build/brindletd" --src "$tree"
