#!/bin/bash
# The whole test suite: plain, address+undefined-behaviour and thread
# sanitizer builds of the daemon and its tests, the AArch64 build under
# qemu-user, the release install and the browser test (run as root), the
# deliberate faults each caught by its tests, a brief run of every fuzz
# target, the packages, and both boot tests (the arm64 one on an emulated
# AArch64 machine).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
jobs=$(nproc)
export ASAN_OPTIONS="abort_on_error=0:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
status=0
# Each failed step, named again at the end: CI shows only the tail of a
# long run, and a failure forty minutes up would otherwise be out of sight.
failed=()
fail() { status=1; failed+=("$1"); }
for cfg in plain address thread; do
  san=""; [ "$cfg" != plain ] && san="$cfg"
  dir="build/test-$cfg"
  echo "== $cfg build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DBRINDLET_SANITIZE="$san" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== $cfg tests"
  if ! ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300; then
    fail "$cfg tests: $(tr '\n' ' ' <"$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null)"
  fi
done
echo "== deliberate faults"
bash scripts/test-mutants.sh || fail "deliberate faults (build/mutants/logs)"
echo "== fuzz targets (brief)"
bash scripts/fuzz.sh brief || fail "fuzz targets (build/fuzz/artifacts)"
# The arm64 boot test comes last, alone: its emulated unit takes both cores.
for extra in scripts/test-aarch64.sh scripts/test-install.sh scripts/package.sh scripts/test-boot.sh \
  scripts/test-contributor.sh scripts/test-boot-arm64.sh; do
  if [ -f "$extra" ]; then
    echo "== $extra"
    bash "$extra" || fail "$extra"
    # The boot test installs the package just built instead of building it again.
    if [ "$extra" = scripts/package.sh ]; then export BRINDLET_BOOT_DEB=built; fi
  fi
done
echo "== summary"
if [ $status -eq 0 ]; then
  echo "every step passed"
else
  printf 'FAILED: %s\n' "${failed[@]}"
fi
exit $status
