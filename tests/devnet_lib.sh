# Shared by the tests of the simulated network (sourced): the daemon under
# test from --bin, a /run of the test's own, and the report lines.
#
# ctest runs each test under `unshare -m -n`: the namespaces' names live
# in that /run, so a network a developer has up is not seen.

HERE=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
DEVNET="$HERE/../scripts/devnet.sh"
ROUTER_IP=192.168.128.1

# devnet_begin NAME ARGS...: sets bin from --bin; exits 2 on misuse or
# when run in the machine's own namespaces.
devnet_begin() {
    local name=$1
    shift
    bin=""
    while [ $# -gt 0 ]; do
        case "$1" in
        --bin) bin=$2; shift 2 ;;
        *) echo "usage: $name.sh --bin BRINDLETD" >&2; exit 2 ;;
        esac
    done
    [ -x "$bin" ] || { echo "$name: no daemon at '$bin'" >&2; exit 2; }
    # Never on the machine's own namespaces.
    if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/1/ns/mnt)" ] ||
        [ "$(readlink /proc/self/ns/net)" = "$(readlink /proc/1/ns/net)" ]; then
        echo "$name: run me under unshare -m -n" >&2
        exit 2
    fi
    mount -t tmpfs -o mode=0755 devnet-test-run /run || exit 2
    ip link set lo up
}

failed=0
ok() { echo "ok - $1"; }
fail() { echo "not ok - $1"; failed=1; }
check() { if [ "$1" = "$2" ]; then ok "$3"; else fail "$3: got '$1', want '$2'"; fi; }
contains() { if [[ $1 == *"$2"* ]]; then ok "$3"; else fail "$3: '$2' not found"; fi; }
tech() { ip netns exec bdn-tech "$@"; }
