#!/bin/sh
# Bursts of connections one after the other, each from a process of its own, as a script that
# runs redis-cli ten times does: SIZE runs of the knocking client (relaying, as with
# ProxyCommand) to a port whose daemon keeps 2 numbers waiting per slot (`connections: 2`), so
# that all but the first two runs take numbers that the daemon published after earlier
# admissions, paced 20 ms after the SYN-ACK of the run two before; the same to a port with
# `connections: 16`, where every number waits from the start and nothing is paced; and SIZE runs
# of a plain client to a port without protection. Each burst falls into one slot; the figures
# are the medians of ROUNDS rounds and the ratios to the plain burst.
#
# Usage, as root: bench/bursts.sh [ROUNDS [BUILD [SIZE]]]   (ROUNDS defaults to 7, BUILD to the
# release build of this tree, SIZE to 10). Takes some seconds a round, in a client and a server
# network namespace joined by a veth pair, inside a namespace of its own that it makes by
# re-executing itself.
set -eu

. "$(dirname "$0")/../scripts/own-netns.sh"
. "$(dirname "$0")/await-setup.sh"
. "$(dirname "$0")/../scripts/veth-namespaces.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
# Not a sanitizer build, which would measure the sanitizers: the release build of scripts/test.sh.
build=${2:-$root/build/release}
size=${3:-10}
daemon=$build/daemon/main/halvoran-nftables
knock=$build/client/halvoran-knock
load=$build/bench/burst_load
for program in "$daemon" "$knock" "$load"; do
    [ -x "$program" ] || {
        echo "bursts.sh: no $program; build first" >&2
        exit 1
    }
done

client=halvoran-bursts-client-$$
server=halvoran-bursts-server-$$
client_address=10.79.0.2
server_address=10.79.0.1
paced=6379 unpaced=6380 plain=6390

# In a tmpfs, as XDG_RUNTIME_DIR is, since the work folder holds the client's memory. Key,
# configuration and memory are for root alone.
umask 077
work=$(mktemp -d /dev/shm/halvoran-bursts-XXXXXX)
# A state folder of its own: a file that an earlier run left in the machine's folder under
# the name of this namespace would make the daemon withhold its first slot.
export STATE_DIRECTORY="$work/state"
pids="" made=""
trap 'clean_up $pids' EXIT
trap 'exit 1' HUP INT PIPE TERM

make_namespaces "$client" "$client_address" bst-c "$server" "$server_address" bst-s

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
"$knock" --genkey >"$work/key" 2>/dev/null
mkdir "$work/memory"
printf 'global:\n  psk: "%s"\n  period: 30\n  reject: true\nports:\n' "$(cat "$work/key")" \
    >"$work/config.yaml"
printf '  %s:\n    connections: 2\n  %s:\n    connections: 16\n' "$paced" "$unpaced" \
    >>"$work/config.yaml"
for port in $paced $unpaced $plain; do
    ip netns exec "$server" "$load" serve "$port" &
    pids="$pids $!"
done
TZ=UTC ip netns exec "$server" "$daemon" -c "$work/config.yaml" >"$work/daemon.log" 2>&1 &
pids="$pids $!"
await_setup "${pids##* }" "$work/daemon.log"
for port in $paced $unpaced $plain; do
    until ip netns exec "$server" ss -Hltn "sport = :$port" | grep -q .; do sleep 0.05; done
done

echo "$size runs one after the other, $rounds rounds: a plain client to port $plain," \
    "the knocking client to port $paced (connections: 2) and $unpaced (connections: 16)"
# A failed run still shows what the clients and the daemon said.
status=0
ip netns exec "$client" "$load" bursts "$knock" "$work/key" "$work/memory" "$server_address" \
    "$plain" "$rounds" "$size" "$paced:2" "$unpaced:16" 2>"$work/clients.log" || status=$?
said=$(grep -c . "$work/clients.log" || true)
echo "the clients said $said lines on standard error$([ "$said" = 0 ] || echo ":")"
sed 's/^/  /' "$work/clients.log"
show_warnings "$work/daemon.log"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$status" = 0 ] && [ "$said" = 0 ]
