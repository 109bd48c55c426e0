#!/bin/bash
# Builds the shipped configuration and runs the front door on port 80
# with a config folder beside the checkout (run as root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBRINDLET_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
mkdir -p config
export BRINDLET_CONFIG_DIR="${BRINDLET_CONFIG_DIR:-$PWD/config}"
exec build/release/brindletd
