#!/bin/sh
# Runs the daemon with short slots and a long tolerance, the settings under which expired
# numbers pile up in a set until the kernel's collector removes them, and knocks every other
# second for a few minutes. Counts knocks refused and numbers the daemon could not add: both
# must stay at 0.
#
# Usage, as root: bench/overflow.sh [SECONDS] [BUILD]   (SECONDS defaults to 300, BUILD to the
# release build of this tree). Runs in a network namespace of its own that it makes by
# re-executing itself.
set -eu

. "$(dirname "$0")/../scripts/own-netns.sh"
. "$(dirname "$0")/await-setup.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
build=${2:-$root/build/release}
daemon=$build/daemon/main/halvoran-nftables
knock=$build/client/halvoran-knock
period=2
tolerance=10
port=5000

work=$(mktemp -d /tmp/halvoran-overflow-XXXXXX)
# A state folder of its own: a file that an earlier run left in the machine's folder under
# the name of this namespace would make the daemon withhold its first slot.
export STATE_DIRECTORY="$work/state"
daemon_pid="" service_pid=""
finish() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT

printf 'overflow-test-key\n' >"$work/key"
chmod 600 "$work/key"
printf 'ports:\n  %s:\n    psk: "overflow-test-key"\n    period: %s\n    tolerance: %s\n' \
    "$port" "$period" "$tolerance" >"$work/config.yaml"
chmod 600 "$work/config.yaml"

socat TCP-LISTEN:$port,fork,reuseaddr SYSTEM:true &
service_pid=$!
"$daemon" -c "$work/config.yaml" >"$work/daemon.log" 2>"$work/daemon.err" &
daemon_pid=$!
await_setup "$daemon_pid" "$work/daemon.log" "$work/daemon.err"

knocks=0 refused=0
end=$(($(date +%s) + seconds))
while [ "$(date +%s)" -lt "$end" ]; do
    # One knock per slot (each number opens the port once), after its numbers are published.
    sleep "$(date +%s.%N | awk -v p="$period" '{ printf "%.3f", (int($1 / p) + 1) * p - $1 + 0.3 }')"
    knocks=$((knocks + 1))
    "$knock" --check -t 3 -p "$period" -k "$work/key" 127.0.0.1 "$port" 2>/dev/null ||
        refused=$((refused + 1))
done

size=$(nft list set inet halvoran valid_seq | awk '$1 == "size" { print $2 }')
echo "period ${period} s, tolerance ${tolerance} s, set size ${size}, ${seconds} s:"
echo "  knocks: ${knocks}, refused: ${refused}"
echo "  numbers the daemon could not add:" \
    "$(grep -c -e '^Unable to publish' -e '^nftables error' "$work/daemon.err" || true)"
head -n 3 "$work/daemon.err" | sed 's/^/  /'
