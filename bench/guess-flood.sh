#!/bin/sh
# What a guessing budget does against one source that guesses as fast as it can: a flood of
# SYNs with random sequence numbers from one address at one port with 16 keys x `connections:
# 64`, for SECONDS, once with the default budget and once with `guess_limit: off`. For each: the
# SYNs sent and those the server's end of the veth pair took in, the SYNs admitted (0 under the
# budget; without one, a guess now and then), the table's counters, the daemon's CPU time, and
# the rate at which the kernel disposed of the SYNs. The sender's kernel hands each SYN through
# the veth pair and the server's input hook on its own CPU, so the rate a sender reaches falls as
# the rules cost more per packet: the two rates compare the budget's drop of a blocked source
# with the number lookup it guards.
#
# Usage, as root: bench/guess-flood.sh [SECONDS [ROUNDS [BUILD]]]   (SECONDS defaults to 60,
# ROUNDS of both floods, one after the other, to 1, BUILD to the release build of this tree).
# More rounds give a ratio of the two rates per round, which load on the machine hits alike. In a
# network namespace of its own that it makes by re-executing itself, where it makes the client's
# and the server's.
set -eu

. "$(dirname "$0")/../scripts/own-netns.sh"
. "$(dirname "$0")/await-setup.sh"
. "$(dirname "$0")/../scripts/veth-namespaces.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
rounds=${2:-1}
# Not a sanitizer build, which would measure the sanitizers: the release build of scripts/test.sh.
build=${3:-$root/build/release}
daemon=$build/daemon/main/halvoran-nftables
knock=$build/client/halvoran-knock
flood=$build/bench/syn_flood
for program in "$daemon" "$knock" "$flood"; do
    [ -x "$program" ] || {
        echo "guess-flood.sh: no $program; build first" >&2
        exit 1
    }
done

client=halvoran-guess-client-$$
server=halvoran-guess-server-$$
client_address=10.78.0.2
server_address=10.78.0.1
port=5000
# More than any sender reaches: syn_flood then sends without pause.
unbounded_rate=1000000000

umask 077
work=$(mktemp -d /tmp/halvoran-guess-XXXXXX)
daemon_pid="" flood_pid="" made=""
trap 'clean_up $flood_pid $daemon_pid' EXIT
trap 'exit 1' HUP INT PIPE TERM
export STATE_DIRECTORY="$work/state"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.1f\", $1 }"; }
cpu_ms() {
    awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) * 1000 / hz }' "/proc/$daemon_pid/stat"
}
rx_packets() {
    ip -n "$server" -s -j link show guess-s |
        python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["stats64"]["rx"]["packets"])'
}
# The resets that the server's kernel sent: one for each admitted SYN, since nothing listens.
resets() {
    ip netns exec "$server" awk '/^Tcp:/ { if (!names) { for (i = 1; i <= NF; i++) column[$i] = i
        names = 1 } else print $column["OutRsts"] }' /proc/net/snmp
}
# Every named counter of the table, "name packets", one a line.
counters() {
    ip netns exec "$server" nft -j list counters table inet halvoran | python3 -c '
import json, sys
for item in json.load(sys.stdin)["nftables"]:
    if "counter" in item:
        print(item["counter"]["name"], item["counter"]["packets"])'
}

make_namespaces "$client" "$client_address" guess-c "$server" "$server_address" guess-s

keys=""
k=0
while [ "$k" -lt 16 ]; do
    keys="$keys\"$("$knock" --genkey 2>/dev/null)\", "
    k=$((k + 1))
done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
echo "a flood of ${seconds} s from ${client_address} at port ${port}, 16 keys x connections 64"
# flood LIMIT: one flood against the port with guess_limit LIMIT; sets $rate to the SYNs a second
# that the server took in.
flood() {
    limit=$1
    printf 'ports:\n  %s:\n    psk: [%s]\n    connections: 64\n    guess_limit: %s\n' \
        "$port" "${keys%, }" "$limit" >"$work/config.yaml"
    TZ=UTC ip netns exec "$server" "$daemon" -c "$work/config.yaml" >"$work/daemon.log" 2>&1 &
    daemon_pid=$!
    await_setup "$daemon_pid" "$work/daemon.log"
    cpu=$(cpu_ms) received=$(rx_packets) reset=$(resets) started=$(now)
    ip netns exec "$client" "$flood" "$client_address" "$server_address" "$port" \
        "$unbounded_rate" "$seconds" >"$work/flood.out"
    took=$(calc "$(now) - $started")
    cpu_used=$(calc "$(cpu_ms) - $cpu") received=$(($(rx_packets) - received))
    reset=$(($(resets) - reset))
    echo
    echo "guess_limit: $limit"
    echo "  sender: $(cat "$work/flood.out")"
    rate=$(calc "$received / $took")
    echo "  the server took in ${received} SYNs, ${rate} a second"
    echo "  SYNs admitted, each answered by a reset as nothing listens: ${reset}"
    echo "  the table's counters (packets):"
    counters | sed 's/^/    /'
    echo "  daemon CPU time: ${cpu_used} ms over ${took} s"
    echo "  the daemon's warnings:"
    grep " WARN " "$work/daemon.log" | sed 's/^/    /' || echo "    (none)"
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || echo "guess-flood.sh: the daemon exited with status $?" >&2
    daemon_pid=""
    rm -rf "$STATE_DIRECTORY"
}

ratios=""
round=1
while [ "$round" -le "$rounds" ]; do
    echo
    echo "round $round"
    flood "{guesses: 30, block: 900, trust: 86400}"
    budget_rate=$rate
    flood off
    ratios="$ratios $(awk "BEGIN { printf \"%.3f\", $budget_rate / $rate }")"
    round=$((round + 1))
done
echo
echo "SYNs a second with the budget blocking the source / without a budget, per round:$ratios"
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
