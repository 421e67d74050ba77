#!/bin/sh
# How soon the daemon replaces an admitted number: PORTS ports (default 100) with one key each
# and `connections: 2`, knocked at one after the other, KNOCKS times in all; for each knock the
# time from its SYN to the SYN-ACK and to the kernel's notification that the number replacing it
# is valid, as percentiles.
#
# Usage, as root: bench/replacement.sh [KNOCKS [PORTS [BUILD]]]   (KNOCKS defaults to 2000,
# PORTS to 100, BUILD to the release build of this tree). Takes about as many seconds as it
# makes knocks per hundred, in a network namespace of its own that it makes by re-executing
# itself.
set -eu

. "$(dirname "$0")/../scripts/own-netns.sh"
. "$(dirname "$0")/await-setup.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
knocks=${1:-2000}
ports=${2:-100}
# Not a sanitizer build, which would measure the sanitizers: the release build of scripts/test.sh.
build=${3:-$root/build/release}
daemon=$build/daemon/main/halvoran-nftables
load=$build/bench/replacement_latency
for program in "$daemon" "$load"; do
    [ -x "$program" ] || {
        echo "replacement.sh: no $program; build first" >&2
        exit 1
    }
done

umask 077
work=$(mktemp -d /tmp/halvoran-replacement-XXXXXX)
daemon_pid=""
finish() {
    if [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null; then wait "$daemon_pid" || true; fi
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 1' HUP INT PIPE TERM
export STATE_DIRECTORY="$work/state"

# The keys that replacement_latency computes its numbers with.
awk -v ports="$ports" 'BEGIN {
    print "global:\n  period: 30\n  tolerance: 10\n  connections: 2\nports:"
    for (p = 0; p < ports; p++) printf "  %d:\n    psk: \"key-of-port-%d-for-the-bench\"\n", 10000 + p, p
}' >"$work/config.yaml"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
TZ=UTC "$daemon" -c "$work/config.yaml" >"$work/daemon.log" 2>&1 &
daemon_pid=$!
await_setup "$daemon_pid" "$work/daemon.log"
"$load" 10000 "$ports" 30 2 "$knocks"
show_warnings "$work/daemon.log"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
