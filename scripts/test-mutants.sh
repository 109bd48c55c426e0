#!/bin/bash
# Proves the tests against deliberate faults: each line of tests/mutants.txt
# (file | text | replacement | ctest regex [| VAR=value ...]) is applied in
# turn to a scratch copy of the tree, the daemon and the test programs the
# regex names are rebuilt there (one plain Debug build, kept between
# lines), the named tests run, and the fault is taken back. A fault the
# tests let through, a text not found exactly once, a fault that does not
# build or a regex that names no test fails the run.
#
#   bash scripts/test-mutants.sh            # every line
#   bash scripts/test-mutants.sh --list     # the lines, numbered
#   MUTANTS=3,7 bash scripts/test-mutants.sh      # lines 3 and 7 only
#   MUTANTS=guard bash scripts/test-mutants.sh    # lines whose text holds "guard"
#
# The scratch tree is build/mutants (MUTANT_DIR); each line's output goes
# to build/mutants/logs/N.log.
set -euo pipefail
cd "$(dirname "$0")/.."
LIST=tests/mutants.txt
SCRATCH=${MUTANT_DIR:-build/mutants}

# The lines as "N<TAB>line", comments and blanks left out.
lines() {
    awk '!/^[ \t]*(#|$)/ { printf "%d\t%s\n", ++n, $0 }' "$LIST"
}

if [ "${1:-}" = --list ]; then
    lines
    exit 0
fi

selected() {
    local n=$1 line=$2 want
    [ -z "${MUTANTS:-}" ] && return 0
    IFS=, read -ra want <<<"$MUTANTS"
    for w in "${want[@]}"; do
        if [[ "$w" =~ ^[0-9]+$ ]]; then
            [ "$w" = "$n" ] && return 0
        elif [[ "$line" == *"$w"* ]]; then
            return 0
        fi
    done
    return 1
}

# Applies (or with "revert", takes back) one line's fault in the scratch
# tree; prints the fields it needs: file, regex, environment.
edit() {
    python3 - "$@" <<'PY'
import sys
mode, tree, line = sys.argv[1], sys.argv[2], sys.argv[3]

def fields(s):
    out, cur, i = [], "", 0
    while i < len(s):
        c = s[i]
        if c == "\\" and i + 1 < len(s):
            nxt = s[i + 1]
            cur += {"|": "|", "n": "\n", "\\": "\\"}.get(nxt, "\\" + nxt)
            i += 2
            continue
        if c == "|":
            out.append(cur)
            cur = ""
        else:
            cur += c
        i += 1
    out.append(cur)
    return out

f = fields(line)
if len(f) < 4:
    sys.exit("fewer than four fields")
path = f[0].strip()
# One space each side of a bar is the separator's own.
text = f[1][1:-1] if f[1].startswith(" ") and f[1].endswith(" ") else f[1]
repl = f[2][1:-1] if f[2].startswith(" ") and f[2].endswith(" ") else f[2]
regex = f[3].strip()
env = [e.strip() for e in f[4:] if e.strip()]
full = tree + "/" + path
src = open(full).read()
if mode == "apply":
    n = src.count(text)
    if n != 1:
        sys.exit("text found %d times in %s" % (n, path))
    open(full + ".mutant-orig", "w").write(src)
    open(full, "w").write(src.replace(text, repl))
elif mode == "revert":
    import os
    os.replace(full + ".mutant-orig", full)
    # The copy kept is older than what the fault built: a new time makes
    # the next build take the file back.
    os.utime(full, None)
print(path)
print(regex)
print("\t".join(env))
PY
}

# The build targets a regex needs: the programs it names, and the daemon.
targets_of() {
    local t
    t=$(grep -oE '(unit|e2e)_[a-z0-9_]+' <<<"$1" | sort -u | tr '\n' ' ')
    case "$t" in *e2e_faults* | *e2e_guard*) t="$t fault_inject" ;; esac
    echo "brindletd $t"
}

echo "== scratch tree $SCRATCH"
mkdir -p "$SCRATCH/tree" "$SCRATCH/logs"
# The tree as it stands (tracked and new files) copied over the scratch
# one: a file is written only when its bytes differ, and then with a new
# time, so the kept build rebuilds exactly what changed. A fault left in
# place by a run that was stopped is taken back first.
git ls-files -co --exclude-standard -z | python3 -c '
import os, shutil, sys
dst = sys.argv[1]
for root, _, files in os.walk(dst):
    for f in files:
        if f.endswith(".mutant-orig"):
            back = os.path.join(root, f[: -len(".mutant-orig")])
            os.replace(os.path.join(root, f), back)
            os.utime(back, None)
for path in sys.stdin.buffer.read().decode().split("\0"):
    if not path or path.startswith("build/") or not os.path.isfile(path):
        continue
    to = os.path.join(dst, path)
    data = open(path, "rb").read()
    if os.path.exists(to) and open(to, "rb").read() == data:
        continue
    os.makedirs(os.path.dirname(to) or ".", exist_ok=True)
    with open(to, "wb") as out:
        out.write(data)
    shutil.copymode(path, to)
' "$SCRATCH/tree"
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$SCRATCH/tree" -B "$SCRATCH/build" -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" >"$SCRATCH/logs/configure.log"

start_all=$(date +%s)
status=0
report=""
while IFS=$'\t' read -r n line; do
    selected "$n" "$line" || continue
    log="$SCRATCH/logs/$n.log"
    t0=$(date +%s)
    if ! out=$(edit apply "$SCRATCH/tree" "$line" 2>&1); then
        echo "mutant $n: $out"
        report+="$(printf '%3d  STALE     %s' "$n" "$out")"$'\n'
        status=1
        continue
    fi
    file=$(sed -n 1p <<<"$out")
    regex=$(sed -n 2p <<<"$out")
    env=$(sed -n 3p <<<"$out")
    verdict=""
    echo "== mutant $n: $file ($regex)"
    # shellcheck disable=SC2046
    if ! cmake --build "$SCRATCH/build" -j2 --target $(targets_of "$regex") >"$log" 2>&1; then
        verdict="NO-BUILD"
    else
        IFS=$'\t' read -ra envs <<<"$env"
        set +e
        env "${envs[@]}" ctest --test-dir "$SCRATCH/build" -R "$regex" --stop-on-failure --timeout 300 \
            --output-on-failure >>"$log" 2>&1
        rc=$?
        set -e
        if grep -q "No tests were found" "$log"; then
            verdict="NO-TEST"
        elif [ $rc -ne 0 ]; then
            killer=$(sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*.*$/\1/p' "$log" | head -1)
            verdict="killed by ${killer:-$regex}"
        else
            verdict="SURVIVED"
        fi
    fi
    edit revert "$SCRATCH/tree" "$line" >/dev/null
    secs=$(($(date +%s) - t0))
    case "$verdict" in killed*) ;; *) status=1 ;; esac
    echo "   $verdict (${secs} s)"
    report+="$(printf '%3d  %-60s %4d s  %s' "$n" "$verdict" "$secs" "$file")"$'\n'
done < <(lines)

# The tree is left as copied, so the next run rebuilds only what changed.
cmake --build "$SCRATCH/build" -j2 --target brindletd >/dev/null 2>&1 || true
echo "== mutants"
printf '%s' "$report"
echo "== $(($(date +%s) - start_all)) s"
exit $status
