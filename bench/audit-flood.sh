#!/bin/sh
# What audit records cost, between a client and a server namespace joined by a veth pair:
#  1. a flood of SYNs with random sequence numbers and source ports at a port with `audit: all`,
#     with a real knock before it and one in its middle: SYNs sent, SYNs the port's counters
#     saw, records written, the daemon's CPU time, and the knocks' records;
#  2. knocks timed from spawn of halvoran-knock --check until it exits connected, alternately at
#     a port with `audit: none` and one with `audit: admitted` of one daemon: medians and ratio.
#
# Usage, as root: bench/audit-flood.sh [--summary] [SECONDS [RATE [PAIRS]]]   (a flood of
# SECONDS, default 15, at RATE SYNs a second, default 20000; PAIRS timed knock pairs, default
# 200). The daemon says how many refused SYNs went unrecorded once a minute, and the first minute
# after its start only sets the count to start from: --summary floods after that minute and waits
# for the summary that follows (some two minutes more). Takes about a minute without it. Uses the
# release build of this tree, in a network namespace of its own that it makes by re-executing
# itself, where it makes the client's and the server's.
set -eu

. "$(dirname "$0")/../scripts/own-netns.sh"
. "$(dirname "$0")/await-setup.sh"
. "$(dirname "$0")/../scripts/veth-namespaces.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
summary=no
if [ "${1:-}" = "--summary" ]; then
    summary=yes
    shift
fi
seconds=${1:-15}
rate=${2:-20000}
pairs=${3:-200}
# Not a sanitizer build, which would measure the sanitizers: the release build of scripts/test.sh.
build=$root/build/release
daemon=$build/daemon/main/halvoran-nftables
knock=$build/client/halvoran-knock
flood=$build/bench/syn_flood
timing=$build/bench/audit_knock_time
for program in "$daemon" "$knock" "$flood" "$timing"; do
    [ -x "$program" ] || {
        echo "audit-flood.sh: no $program; build first" >&2
        exit 1
    }
done

client=halvoran-flood-client-$$
server=halvoran-flood-server-$$
client_address=10.77.0.2
server_address=10.77.0.1
flood_port=5000
none_port=5001
admitted_port=5002
period=2
keys=25

# In a tmpfs, as XDG_RUNTIME_DIR is, since the work folder holds the clients' memories. Keys,
# configuration and memories are for root alone.
umask 077
work=$(mktemp -d /dev/shm/halvoran-flood-XXXXXX)
# A state folder of its own: a file that an earlier run left in the machine's folder under
# the name of this namespace would make the daemon withhold its first slot.
export STATE_DIRECTORY="$work/state"
daemon_pid="" service_pid="" flood_pid="" made=""
trap 'clean_up $flood_pid $service_pid $daemon_pid' EXIT
trap 'exit 1' INT TERM

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.1f\", $1 }"; }

make_namespaces "$client" "$client_address" flood-c "$server" "$server_address" flood-s

# start_daemon LOG: the daemon in the server's namespace on config.yaml, logging to LOG; sets
# $daemon_pid (ip netns exec becomes the daemon, as it becomes every program it starts) and
# returns once its set-up is done.
start_daemon() {
    TZ=UTC ip netns exec "$server" "$daemon" -c "$work/config.yaml" >"$1" 2>&1 &
    daemon_pid=$!
    await_setup "$daemon_pid" "$1"
}

stop_daemon() {
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || echo "audit-flood.sh: the daemon exited with status $?" >&2
    daemon_pid=""
}

# show PATTERN FILE: the lines of FILE that hold PATTERN, indented, or "(none)".
show() {
    if grep -q -e "$1" "$2"; then
        grep -e "$1" "$2" | sed 's/^/    /'
    else
        echo "    (none)"
    fi
}

# The daemon's CPU time so far in ms: utime + stime (in clock ticks), and the scheduler's exact
# time on a CPU, which short wake-ups do not escape.
cpu_ms() {
    awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) * 1000 / hz }' "/proc/$daemon_pid/stat"
}
on_cpu_ms() { awk '{ print $1 / 1000000 }' "/proc/$daemon_pid/schedstat"; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

# knock_once KEY_FILE: a knock at the flood's port from the client, with a memory of its own;
# prints how long it took from spawning ip netns exec, or that it failed.
knock_once() {
    mkdir "$work/memory-${1##*/}"
    knock_start=$(now)
    if ip netns exec "$client" env XDG_RUNTIME_DIR="$work/memory-${1##*/}" "$knock" --check \
        -t 5 -k "$1" "$server_address" "$flood_port"; then
        echo "connected after $(calc "($(now) - $knock_start) * 1000") ms"
    else
        echo "FAILED with status $?"
    fi
}

# 1. The flood, with two keys: one knock before it and one in its middle.
"$knock" --genkey >"$work/key-before" 2>/dev/null
"$knock" --genkey >"$work/key-during" 2>/dev/null
# Without a guessing budget, which would block the flood's source and the knock amid it.
printf 'ports:\n  %s:\n    psk: ["%s", "%s"]\n    audit: all\n    guess_limit: off\n' "$flood_port" \
    "$(cat "$work/key-during")" "$(cat "$work/key-before")" >"$work/config.yaml"
ip netns exec "$server" socat TCP-LISTEN:$flood_port,fork,reuseaddr SYSTEM:true &
service_pid=$!
start_daemon "$work/flood.log"
started=$(now)
if [ "$summary" = yes ]; then
    echo "waiting for the daemon's first minute, which sets the count its summaries start from"
    sleep "$(calc "$started + 62 - $(now)")"
fi
knocked_before=$(knock_once "$work/key-before")

echo
echo "flood: ${seconds} s at ${rate} SYNs a second with random sequence numbers and source" \
    "ports, from ${client_address} to ${server_address} port ${flood_port} (audit: all, drop)"
cpu=$(cpu_ms) on_cpu=$(on_cpu_ms) flood_start=$(now)
ip netns exec "$client" "$flood" "$client_address" "$server_address" "$flood_port" "$rate" \
    "$seconds" >"$work/flood.out" &
flood_pid=$!
sleep "$(calc "$seconds / 2")"
knocked_during=$(knock_once "$work/key-during")
wait "$flood_pid"
flood_pid=""
flood_end=$(now)
cpu_used=$(calc "$(cpu_ms) - $cpu") on_cpu_used=$(calc "$(on_cpu_ms) - $on_cpu")
wall=$(calc "($flood_end - $flood_start) * 1000")
# A refused SYN's record waits 1.5 s for a retransmission of it.
sleep 2.5

echo "  sender: $(cat "$work/flood.out")"
echo "  port's counters (halvoran-nftables --status):"
ip netns exec "$server" "$daemon" --status | sed 's/^/    /'
refused=$(grep -c " - Refused $client_address port [0-9]* to port $flood_port: " \
    "$work/flood.log" || true)
echo "  records written: ${refused} \"Refused\" lines (the kernel's limit: a burst of 20, then" \
    "10 a second)"
echo "  daemon CPU time over the flood's ${wall} ms: utime + stime ${cpu_used} ms" \
    "($(calc "$cpu_used * 100 / $wall") % of one core), on a CPU ${on_cpu_used} ms" \
    "($(calc "$on_cpu_used * 100 / $wall") % of one core)"
echo "  a knock (ip netns exec, env, halvoran-knock --check) before the flood: ${knocked_before}"
echo "  the same in the middle of the flood: ${knocked_during}"
echo "  their records:"
show " - Admitted " "$work/flood.log"
echo "  the first refused records:"
show " - Refused " "$work/flood.log" | head -n 2
echo "  WARN lines:"
show " WARN " "$work/flood.log"
if [ "$summary" = yes ]; then
    echo "  the minute's summary (waiting up to 70 s for it):"
    deadline=$(($(date +%s) + 70))
    until grep -q "went unrecorded" "$work/flood.log" || [ "$(date +%s)" -ge "$deadline" ]; do
        sleep 1
    done
    show "went unrecorded" "$work/flood.log"
fi
stop_daemon
kill "$service_pid"
wait "$service_pid" 2>/dev/null || true
service_pid=""

# 2. Knocks with and without audit.
echo
echo "knock from spawn of halvoran-knock --check to its exit connected, ${client_address} to" \
    "${server_address}: port ${none_port} audit none, port ${admitted_port} audit admitted;" \
    "period ${period} s, ${keys} keys each (a fresh number for every knock)"
{
    printf 'global:\n  period: %s\n  tolerance: 1\n  psk:\n' "$period"
    k=0
    while [ "$k" -lt "$keys" ]; do
        "$knock" --genkey >"$work/key-$k" 2>/dev/null
        printf '    - "%s"\n' "$(cat "$work/key-$k")"
        k=$((k + 1))
    done
    printf 'ports:\n  %s: {}\n  %s:\n    audit: admitted\n' "$none_port" "$admitted_port"
} >"$work/config.yaml"
start_daemon "$work/timing.log"
ip netns exec "$client" "$timing" "$knock" "$server" "$server_address" "$none_port" \
    "$admitted_port" "$period" "$keys" "$work" "$pairs"
sleep 1.5
echo "records: $(grep -c " - Admitted $client_address port [0-9]* to port $admitted_port: " \
    "$work/timing.log" || true) \"Admitted\" lines for port ${admitted_port}," \
    "$(grep -c " - Admitted $client_address port [0-9]* to port $none_port: " \
        "$work/timing.log" || true) for port ${none_port}"
stop_daemon
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
