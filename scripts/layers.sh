#!/bin/bash
# The include graph of src/, module by module, checked against the floors
# of the house: a module may include only modules on floors below its own,
# never one beside it or above. Prints "module: what it includes" from the
# bottom up; exits 1 on an arrow that points sideways or up, a module
# missing from the floors, or a header name that nothing else uses.
set -euo pipefail
cd "$(dirname "$0")/.."

# One floor a line, bottom first: the log and the list of application
# failures, general helpers, the bytes coming in, the message, the
# exchange that owns it and its answer, the guards and the application
# side, the server and the pages, then the two roles and what starts them.
FLOORS="log appfail
  text util pwhash route host
  notify metrics reader runner sysinfo tables config conns dhcpprobe json
  unitask brake routerstate plate body tunnel
  request uplog dhcp units
  exchange
  response upreq guard upconn samesite tokens
  pages upans netpages
  relay
  http status
  network monitor
  frontdoor routersite
  router
  main"

declare -A rank
ORDER=""
i=0
while read -r line; do
    for m in $line; do
        rank[$m]=$i
        ORDER="$ORDER $m"
    done
    i=$((i + 1))
done <<< "$FLOORS"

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
            echo "layers: $m includes $d.h, a module on its own floor or above" >&2
            status=1
        fi
    done
done

# A header is its module's surface: every function or object it declares
# is used by another module or by a test, or it belongs in its .cpp, static.
for h in src/*.h; do
    m=$(basename "$h" .h)
    names=$(sed -n -E 's/^[A-Za-z_][A-Za-z0-9_ *:<>]*[ *]([a-z_][a-z0-9_]*)\(.*/\1/p;
        s/^extern [^;(]*[ *]([A-Za-z_][A-Za-z0-9_]*)(\[[^]]*\])?;.*/\1/p' "$h" | sort -u)
    for n in $names; do
        if ! grep -qlw -- "$n" $(ls src/*.cpp src/*.h tests/*.cpp tests/*.h tests/*.c tests/fuzz/*.cpp 2>/dev/null |
            grep -vx "src/$m\.cpp" | grep -vx "src/$m\.h"); then
            echo "layers: $h exports $n, which nothing else uses" >&2
            status=1
        fi
    done
done
exit $status
