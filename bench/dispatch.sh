#!/bin/sh
# Measures what the daemon's table costs the traffic that reaches the host, for 1 to 4,096
# protected ports against no table at all: bulk TCP to a port that is not protected, an
# established flow to a protected port, and UDP datagrams of 64 bytes to a port that is not
# protected. For comparison it measures the earlier layout too, which dispatched with one rule
# "tcp dport PORT jump port_PORT" per port, at 100, 1,000 and 4,096 ports.
#
# Usage, as root: bench/dispatch.sh [ROUNDS [SECONDS [BUILD]]]   (ROUNDS defaults to 3, SECONDS
# per measurement to 1, BUILD to the release build of this tree). Takes about five minutes with
# the defaults. Runs in a network namespace of its own that it makes by re-executing itself; the
# traffic comes from a second one, joined to it by a veth pair with MTU 1500 and segmentation
# and receive offloads off, so that the table sees every packet as a wire would carry it.
#
# The real daemon builds each table once; the table is saved with "nft list table" and loaded
# anew for every round. Rounds alternate between no table and a table (none, 1, none, 10, ...,
# none) and each measurement with a table is divided by the mean of the two without a table
# around it, so that load on the machine hits both sides; the ratio printed is the median of
# the rounds, with their range.
set -eu

. "$(dirname "$0")/../scripts/own-netns.sh"
. "$(dirname "$0")/await-setup.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
seconds=${2:-1}
build=${3:-$root/build/release}
daemon=$build/daemon/main/halvoran-nftables
load=$build/bench/dispatch_load
for program in "$daemon" "$load" "$(command -v ethtool)"; do
    [ -x "$program" ] || {
        echo "dispatch.sh: no ${program:-ethtool}; build first, or run scripts/install-deps.sh" >&2
        exit 1
    }
done

server=10.77.0.1
client_address=10.77.0.2
open_port=5201   # protected by no table: bulk TCP and UDP
last_port=30000  # protected by every table, and the last rule of the earlier layout
isn=2718281828   # the knock: a number put into the valid set of $last_port at every load
sizes="1 10 100 1000 4096"
earlier_sizes="100 1000 4096"

work=$(mktemp -d /tmp/halvoran-dispatch-XXXXXX)
# A state folder of its own: a file that an earlier run left in the machine's folder under
# the name of this namespace would make the daemon withhold its first slot.
export STATE_DIRECTORY="$work/state"
client=halvoran-dispatch-$$
daemon_pid=""
finish() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null
    ip netns del "$client" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 1' HUP INT TERM

ip netns add "$client"
ip link add hvd0 mtu 1500 type veth peer name hvd1 mtu 1500 netns "$client"
ip addr add "$server/24" dev hvd0
ip link set hvd0 up
ip -n "$client" addr add "$client_address/24" dev hvd1
ip -n "$client" link set hvd1 up
ip -n "$client" link set lo up
ethtool -K hvd0 tso off gso off gro off
ip netns exec "$client" ethtool -K hvd1 tso off gso off gro off

# save_table N: runs the daemon with N ports up to $last_port until its table is up, and
# saves the table as new.N.
save_table() {
    awk -v n="$1" -v last="$last_port" 'BEGIN {
        print "global:\n  psk: \"dispatch-bench-key\"\nports:"
        for (p = last - n + 1; p <= last; p++) print "  " p ": {}" }' >"$work/config.yaml"
    chmod 600 "$work/config.yaml"
    "$daemon" -c "$work/config.yaml" >"$work/daemon.log" 2>&1 &
    daemon_pid=$!
    await_setup "$daemon_pid" "$work/daemon.log"
    nft list table inet halvoran >"$work/new.$1"
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || echo "dispatch.sh: the daemon exited with status $?" >&2
    daemon_pid=""
}

# earlier_table N: the same table in the earlier layout, as earlier.N: no maps, and in the
# input chain one rule per port in the order of the ports instead of the map lookup. The
# forward chain held nothing for ports that are not forwarded.
earlier_table() {
    awk -v n="$1" -v last="$last_port" '
        /^\tmap / { in_map = 1 }
        in_map { if ($0 ~ /^\t}/) in_map = 0; next }
        /vmap @forward_dispatch/ { next }
        /vmap @dispatch/ {
            for (p = last - n + 1; p <= last; p++) printf "\t\ttcp dport %d jump port_%d\n", p, p
            next
        }
        { print }' "$work/new.$1" >"$work/earlier.$1"
}

# load_table NAME: loads a saved table and lets the knock's number in.
load_table() {
    nft -f "$work/$1"
    nft add element inet halvoran valid_seq "{ $last_port . $isn timeout 1h }"
}

# measure NAME: one run of each kind of traffic; appends "NAME bulk established udp" to runs.
measure() {
    bulk=$("$load" "/run/netns/$client" "$server" tcp "$open_port" "$seconds")
    established=$("$load" "/run/netns/$client" "$server" tcp "$last_port" "$seconds" "$isn")
    udp=$("$load" "/run/netns/$client" "$server" udp "$open_port" "$seconds")
    echo "$1 $bulk $established $udp" >>"$work/runs"
}

started=$(date +%s)
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
echo "rounds: $rounds, ${seconds} s a measurement"
configs=""
for n in $sizes; do
    save_table "$n"
    configs="$configs new.$n"
done
for n in $earlier_sizes; do
    earlier_table "$n"
    configs="$configs earlier.$n"
done
# Each table stops a plain connection to its protected port: it dispatches.
for config in $configs; do
    load_table "$config"
    if timeout 2 "$load" "/run/netns/$client" "$server" tcp "$last_port" 0.1 >/dev/null 2>&1; then
        echo "dispatch.sh: $config let a plain connection to port $last_port in" >&2
        exit 1
    fi
    nft delete table inet halvoran
done
echo "tables made and checked in $(($(date +%s) - started)) s"

measure none
round=1
while [ "$round" -le "$rounds" ]; do
    for config in $configs; do
        load_table "$config"
        measure "$config"
        nft delete table inet halvoran
        measure none
    done
    round=$((round + 1))
done

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg); $(($(date +%s) - started)) s in all"
echo
awk -v sizes="$sizes" -v earlier="$earlier_sizes" '
    function median(list,    v, n, i, j, t) {
        n = split(list, v, " ")
        for (i = 2; i <= n; i++)
            for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    function range(list,    v, n, i, lo, hi) {
        n = split(list, v, " ")
        lo = hi = v[1]
        for (i = 2; i <= n; i++) { if (v[i] < lo) lo = v[i]; if (v[i] > hi) hi = v[i] }
        return sprintf("%.3f-%.3f", lo, hi)
    }
    { name[NR] = $1; for (k = 1; k <= 3; k++) value[NR, k] = $(k + 1) }
    END {
        for (i = 1; i <= NR; i++) {
            if (name[i] == "none") {
                for (k = 1; k <= 3; k++) none[k] = none[k] " " value[i, k]
                continue
            }
            for (k = 1; k <= 3; k++) {
                ratio[name[i], k] = ratio[name[i], k] " " \
                    value[i, k] / ((value[i - 1, k] + value[i + 1, k]) / 2)
            }
        }
        printf "without a table (median): bulk TCP %.2f Gbit/s, established flow %.2f Gbit/s," \
            " UDP %.0f kpackets/s\n\n", median(none[1]) * 8e-9, median(none[2]) * 8e-9,
            median(none[3]) / 1000
        print "ratio against no table: the median of the rounds (their range), and that median" \
            " divided by the 1-port one;"
        print "\"rule per port\" is the earlier layout, for comparison"
        printf "%-20s | %-25s | %-25s | %-25s\n", "protected ports", "bulk TCP to an open port",
            "established, protected", "UDP 64 B to an open port"
        n = split(sizes, size, " ")
        for (i = 1; i <= n; i++) row("new." size[i], size[i] " (map)")
        n = split(earlier, size, " ")
        for (i = 1; i <= n; i++) row("earlier." size[i], size[i] " (rule per port)")
        print ""
        verdict = "yes"
        n = split(sizes, size, " ")
        for (i = 1; i <= n; i++) {
            for (k = 1; k <= 3; k += 2) {
                if (median(ratio["new." size[i], k]) / median(ratio["new.1", k]) < 0.9)
                    verdict = "no"
            }
        }
        print "every port count from 1 to 4,096 within 0.9 of the 1-port figure for bulk TCP" \
            " and UDP: " verdict
    }
    function row(config, label,    k, line) {
        line = sprintf("%-20s", label)
        for (k = 1; k <= 3; k++) {
            line = line sprintf(" | %5.3f (%s) %5.2f", median(ratio[config, k]),
                range(ratio[config, k]), median(ratio[config, k]) / median(ratio["new.1", k]))
        }
        print line
    }' "$work/runs"
