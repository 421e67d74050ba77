#!/bin/sh
# What the knocking client's forwarder (halvoran-knock --listen) costs against a socat relay of
# the same path, between a client and a server namespace joined by a veth pair, with the daemon
# protecting the server's ports:
#  1. 50 HTTP requests at once through the forwarder to a port with `connections: 64` (a
#     python3 http.server), all of which must succeed, timed against the same 50 through socat
#     to the same service on a port without protection; ROUNDS rounds, each in a fresh slot;
#  2. REQUESTS HTTP requests one after the other through the forwarder to a port with
#     `connections: 8` and period 30: every one must succeed, and none wait for a slot, as the
#     daemon replaces each number used;
#  3. time to first byte, from connect() to the first byte of a service that sends at once,
#     through the forwarder and through socat, pair by pair (target: within 1.5 times socat's);
#  4. bulk throughput of a 1 GiB download through the forwarder and through socat, round by
#     round (target: at least 0.8 times socat's).
#
# Usage, as root: bench/forward.sh [--unprotected] [REQUESTS [ROUNDS [BUILD]]]   (REQUESTS
# defaults to 200; ROUNDS to 3; BUILD to the release build of this tree). --unprotected starts no daemon: the forwarder knocks as ever, and
# its numbers go unused, which measures the forwarder alone. Runs in a network namespace of its
# own that it makes by re-executing itself, where it makes the client's and the server's.
set -eu

. "$(dirname "$0")/../scripts/own-netns.sh"
. "$(dirname "$0")/await-setup.sh"
. "$(dirname "$0")/../scripts/veth-namespaces.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
protected=yes
if [ "${1:-}" = "--unprotected" ]; then
    protected=no
    shift
fi
requests=${1:-200}
rounds=${2:-3}
# Not a sanitizer build, which would measure the sanitizers: the release build of scripts/test.sh.
build=${3:-$root/build/release}
daemon=$build/daemon/main/halvoran-nftables
knock=$build/client/halvoran-knock
load=$build/bench/forward_load
for program in "$daemon" "$knock" "$load" "$(command -v socat)" "$(command -v python3)"; do
    [ -x "$program" ] || {
        echo "forward.sh: no ${program:-socat or python3}; build first, or run scripts/install-deps.sh" >&2
        exit 1
    }
done

client=halvoran-forward-client-$$
server=halvoran-forward-server-$$
client_address=10.78.0.2
server_address=10.78.0.1
period=30
parallel=50
pairs=50
bulk_bytes=1073741824
# Server ports: protected ones, and the same services without protection for socat.
http_many=8080 http_sequential=8081 first_byte=5002 bulk=5001
http_plain=8090 first_byte_plain=5092 bulk_plain=5091
# The client's local ports: a forwarder on each 9xxx, a socat relay on each 91xx.

# In a tmpfs, as XDG_RUNTIME_DIR is, since the work folder holds the forwarders' memory. Key,
# configuration and memory are for root alone.
umask 077
work=$(mktemp -d /dev/shm/halvoran-forward-XXXXXX)
# A state folder of its own: a file that an earlier run left in the machine's folder under
# the name of this namespace would make the daemon withhold its first slot.
export STATE_DIRECTORY="$work/state"
pids="" made=""
trap 'clean_up $pids' EXIT
trap 'exit 1' HUP INT PIPE TERM

make_namespaces "$client" "$client_address" fwd-c "$server" "$server_address" fwd-s

# await_listener NAMESPACE PORT: returns once something listens on PORT there.
await_listener() {
    deadline=$(($(date +%s) + 10))
    until ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q .; do
        [ "$(date +%s)" -lt "$deadline" ] || {
            echo "forward.sh: nothing listens on port $2 in $1" >&2
            exit 1
        }
        sleep 0.05
    done
}

# http_server PORT: python3's http.server on PORT, serving $work/www, with room in its queue for
# every request at once: a SYN dropped for want of it would come again with its used number,
# which the port refuses.
http_server() {
    ip netns exec "$server" python3 -c '
import functools, http.server, sys
class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 256
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
Server(("0.0.0.0", int(sys.argv[1])), handler).serve_forever()' "$1" "$work/www" 2>/dev/null &
    pids="$pids $!"
}

# byte_server PORT BYTES: sends BYTES bytes to every connection.
byte_server() {
    ip netns exec "$server" "$load" serve "$1" "$2" &
    pids="$pids $!"
}

# forwarder LOCAL_PORT PORT CONNECTIONS: halvoran-knock --listen on 127.0.0.1:LOCAL_PORT in the
# client's namespace, for the server's PORT; returns once it listens.
forwarder() {
    ip netns exec "$client" env XDG_RUNTIME_DIR="$work/memory" "$knock" --listen "$1" \
        --connections "$3" -p "$period" -k "$work/key" "$server_address" "$2" \
        2>"$work/forwarder-$1.log" &
    pids="$pids $!"
    until grep -q "listening on" "$work/forwarder-$1.log"; do
        kill -0 "$!" 2>/dev/null || {
            cat "$work/forwarder-$1.log" >&2
            exit 1
        }
        sleep 0.05
    done
}

# relay LOCAL_PORT PORT: socat from 127.0.0.1:LOCAL_PORT in the client's namespace to the
# server's PORT, a process for each connection as socat does.
relay() {
    ip netns exec "$client" socat "TCP-LISTEN:$1,bind=127.0.0.1,fork,reuseaddr,backlog=256" \
        "TCP:$server_address:$2" &
    pids="$pids $!"
    await_listener "$client" "$1"
}

# fresh_slot: sleeps until a second into the next slot.
fresh_slot() {
    sleep "$(date +%s.%N | awk -v p="$period" '{ printf "%.3f", p - $1 % p + 1 }')"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
"$knock" --genkey >"$work/key" 2>/dev/null
mkdir "$work/memory" "$work/www"
head -c 16384 /dev/urandom >"$work/www/index.html"
printf 'global:\n  psk: "%s"\n  period: %s\n  reject: true\nports:\n' "$(cat "$work/key")" \
    "$period" >"$work/config.yaml"
for port in $http_many $first_byte $bulk; do
    printf '  %s:\n    connections: 64\n' "$port" >>"$work/config.yaml"
done
printf '  %s:\n    connections: 8\n' "$http_sequential" >>"$work/config.yaml"

for port in $http_many $http_sequential $http_plain; do http_server "$port"; done
byte_server "$first_byte" 64
byte_server "$first_byte_plain" 64
byte_server "$bulk" "$bulk_bytes"
byte_server "$bulk_plain" "$bulk_bytes"
for port in $http_many $http_sequential $http_plain $first_byte $first_byte_plain $bulk \
    $bulk_plain; do
    await_listener "$server" "$port"
done
if [ "$protected" = yes ]; then
    TZ=UTC ip netns exec "$server" "$daemon" -c "$work/config.yaml" >"$work/daemon.log" 2>&1 &
    pids="$pids $!"
    await_setup "${pids##* }" "$work/daemon.log"
    echo "the daemon protects ports $http_many, $first_byte and $bulk (connections: 64) and" \
        "$http_sequential (connections: 8), period $period s"
else
    echo "no daemon: the forwarder's numbers go unused (--unprotected)"
fi

forwarder 9080 "$http_many" 64
forwarder 9081 "$http_sequential" 8
forwarder 9002 "$first_byte" 64
forwarder 9001 "$bulk" 64
relay 9180 "$http_plain"
relay 9102 "$first_byte_plain"
relay 9101 "$bulk_plain"
# in_client ARGS: the load program in the client's namespace.
in_client() { ip netns exec "$client" "$load" "$@"; }

echo
echo "1. $parallel HTTP requests at once, $rounds rounds, each in a fresh slot"
round=1
: >"$work/parallel"
while [ "$round" -le "$rounds" ]; do
    fresh_slot
    forwarded=$(in_client parallel 9080 /index.html "$parallel") || true
    relayed=$(in_client parallel 9180 /index.html "$parallel") || true
    echo "  round $round: forwarder $forwarded; socat $relayed"
    echo "$forwarded" | awk '{ printf "%s ", $6 }' >>"$work/parallel"
    echo "$relayed" | awk '{ print $6 }' >>"$work/parallel"
    round=$((round + 1))
done
awk '{ f[NR] = $1; s[NR] = $2; r[NR] = $1 / $2 }
    function median(v, n,    i, j, t) {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) {
            t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END { printf "  medians: forwarder %.1f ms, socat %.1f ms; ratio %.2f, round by round %.2f" \
          " (target: under 2)\n", median(f, NR), median(s, NR), median(f, NR) / median(s, NR),
          median(r, NR) }' "$work/parallel"

echo
echo "2. $requests HTTP requests one after the other, 8 numbers waiting in a slot of $period s"
in_client sequential 9081 /index.html "$requests" | sed 's/^/  /' || true

echo
echo "3. time to first byte, $pairs pairs"
in_client first-byte 9002 9102 "$pairs" | sed 's/^/  /' || true

echo
echo "4. bulk: $((bulk_bytes >> 20)) MiB a download, $rounds rounds"
in_client bulk 9001 9101 "$rounds" | sed 's/^/  /' || true

echo
waited=$(cat "$work"/forwarder-*.log | grep -c "s for the next slot" || true)
echo "the forwarders said $waited times that a connection waited for the next slot, and besides:"
if grep -hv -e "listening on" -e "s for the next slot" "$work"/forwarder-*.log |
    sed 's/^/  /' | grep .; then :; else
    echo "  (nothing)"
fi
if [ "$protected" = yes ]; then
    show_warnings "$work/daemon.log"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
