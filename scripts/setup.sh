#!/bin/bash
# Installs everything the build, the daemon and the test suite need on a
# fresh Debian 12 machine (run as root).
set -euo pipefail
PKGS_BUILD="cmake g++ make pkg-config"
PKGS_TEST="googletest libgtest-dev libfuse3-dev fuse3 iproute2 dnsmasq-base busybox curl apache2-utils
  python3 python3-websocket chromium chromium-driver systemd qemu-user-static g++-aarch64-linux-gnu tidy
  clang libclang-rt-dev nodejs python3-h11
  build-essential debhelper dpkg-dev fakeroot lintian mmdebstrap systemd-container prometheus
  arch-test qemu-system-arm openssh-client"
want="$PKGS_BUILD"
[ "${1:-}" = "--test" ] && want="$want $PKGS_TEST"
missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # dnsmasq-base brings the program only: no service starts on the host.
  apt-get install -y -qq --no-install-recommends $missing
fi
# axe-core, pinned, for the browser test's accessibility checks (npm comes
# with Debian's nodejs only as a separate package).
AXE_VERSION=4.10.2
AXE_DIR=/opt/brindlet-npm
if [ "${1:-}" = "--test" ] && ! grep -qs "\"version\": \"$AXE_VERSION\"" "$AXE_DIR/node_modules/axe-core/package.json"; then
  command -v npm >/dev/null || { export DEBIAN_FRONTEND=noninteractive; apt-get update -qq; apt-get install -y -qq --no-install-recommends npm; }
  mkdir -p "$AXE_DIR"
  npm install --prefix "$AXE_DIR" --no-audit --no-fund --loglevel=error "axe-core@$AXE_VERSION"
fi
