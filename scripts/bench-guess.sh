#!/bin/bash
# Password guessing against the real front door, through the login
# clock's test seam (BRINDLET_TEST_CLOCK_SKEW_FILE): a guesser sends a
# wrong password from each of its addresses as soon as the brake lets it
# (Retry-After), and whenever every address must wait, the clock moves on
# to the soonest end of a wait instead of sleeping. Rows: guesses judged
# in the first hour from one address and from 512 (127.1.x.y), with the
# factory password and with a stored PBKDF2 record. A report, not a test.
#
#   sudo scripts/bench-guess.sh [brindletd]      # default build/bench/brindletd
#
# With a stored record every judged guess costs one PBKDF2 check in real
# time: the 512-address row takes minutes on the Release build, far more
# on a Debug one.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/bench/brindletd}
HOUR_S=3600

if [ "${2:-}" != "--in-namespace" ]; then
    [ "$(id -u)" = 0 ] || { echo "bench-guess: needs root for the private namespace" >&2; exit 1; }
    [ -x "$BIN" ] || { echo "bench-guess: no binary at $BIN" >&2; exit 1; }
    exec timeout -k 10 1800 unshare -n -m -- bash "$0" "$BIN" --in-namespace
fi

ip link set lo up
WORK=$(mktemp -d /tmp/bench-guess-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"' EXIT

printf '%-34s %10s %12s\n' scenario guesses "simulated h"
for record in factory stored; do
    for addrs in 1 512; do
        cfg=$WORK/cfg-$record-$addrs
        mkdir -p "$cfg"
        echo 0 >"$WORK/skew"
        BRINDLET_CONFIG_DIR=$cfg BRINDLET_UNIT_NAME=unit7 BRINDLET_TEST_CLOCK_SKEW_FILE=$WORK/skew \
            "$BIN" 2>>"$WORK/brindletd.log" &
        pid=$!
        python3 - "$record" "$addrs" "$WORK/skew" "$HOUR_S" <<'EOF'
import re, socket, sys, time

record, naddrs, skew_path, hour = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])


def ask(src, method, path, body="", cookie=""):
    s = socket.socket()
    s.bind((src, 0))
    s.connect(("127.0.0.1", 80))
    head = "%s %s HTTP/1.1\r\nHost: unit7\r\nConnection: close\r\n" % (method, path)
    if cookie:
        head += "Cookie: %s\r\n" % cookie
    if method == "POST":
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(body)
    s.sendall((head + "\r\n" + body).encode())
    data = b""
    while True:
        got = s.recv(65536)
        if not got:
            break
        data += got
    s.close()
    text = data.decode("latin-1")
    status = int(text.split(" ", 2)[1])
    m = re.search(r"\r\nRetry-After: (\d+)", text)
    c = re.search(r"\r\nSet-Cookie: (net_tok=[0-9a-f]+)", text)
    return status, int(m.group(1)) if m else 0, c.group(1) if c else ""


for _ in range(200):
    try:
        ask("127.0.0.1", "GET", "/")
        break
    except OSError:
        time.sleep(0.05)
if record == "stored":
    _, _, cookie = ask("127.0.0.1", "POST", "/network/login", "password=6093")
    ask("127.0.0.1", "POST", "/network/password", "current=6093&new=bench-pw-1&again=bench-pw-1", cookie)

addrs = ["127.1.%d.%d" % (i // 250, 2 + i % 250) for i in range(naddrs)]
nxt = [0] * naddrs
t = 0
judged = 0
start = time.monotonic()
while True:
    t = min(nxt)
    if t >= hour:
        break
    with open(skew_path, "w") as f:
        f.write("%d\n" % t)
    for i, a in enumerate(addrs):
        if nxt[i] > t:
            continue
        status, wait, _ = ask(a, "POST", "/network/login", "password=0000")
        if status == 429:
            nxt[i] = t + max(wait, 1)
        else:
            judged += 1
# The daemon's clock ran on with the real one while the guesses were sent.
sim_h = (t + time.monotonic() - start) / 3600.0
print("%-34s %10d %12.2f" % ("%s password, %d address%s" % (record, naddrs, "" if naddrs == 1 else "es"),
                              judged, sim_h))
EOF
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
done
