#!/bin/bash
# The include graph of src/, module by module, checked against the order
# of the house: a module may include only modules listed before it.
# Prints "module: what it includes" from the bottom up; exits 1 on an
# arrow that points up, a circle, or a module missing from the order.
set -euo pipefail
cd "$(dirname "$0")/.."

# Bottom first: general helpers, the bytes coming in, the message and its
# answer, the guards and the application side, the server, then the roles.
ORDER="text util notify metrics reader runner sysinfo tables units config plate pwhash
  body request response pages route guard tunnel uplog dhcpprobe uppool upreq upans relay conns http
  status network dhcp monitor frontdoor routersite router main"

declare -A rank
i=0
for m in $ORDER; do
    rank[$m]=$i
    i=$((i + 1))
done

status=0
for f in src/*.cpp; do
    m=$(basename "$f" .cpp)
    if [ -z "${rank[$m]+x}" ]; then
        echo "layers: src/$m.cpp is not in the order" >&2
        status=1
    fi
done
for m in $ORDER; do
    [ -f "src/$m.cpp" ] || continue
    deps=$(cat "src/$m.cpp" $( [ -f "src/$m.h" ] && echo "src/$m.h") |
        sed -n 's/^#include "\([a-z0-9_]*\)\.h"$/\1/p' | { grep -vx "$m" || true; } | sort -u | tr '\n' ' ')
    printf '%-11s %s\n' "$m:" "${deps:-(nothing)}"
    for d in $deps; do
        if [ -z "${rank[$d]+x}" ]; then
            echo "layers: $m includes $d.h, which is not in the order" >&2
            status=1
        elif [ "${rank[$d]}" -ge "${rank[$m]}" ]; then
            echo "layers: $m includes $d.h, a module above it" >&2
            status=1
        fi
    done
done
exit $status
