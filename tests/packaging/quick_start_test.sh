#!/bin/sh
# The README's quick start with the installed packages, between two network namespaces: the
# server's, where the daemon of halvoran-nftables protects port 22 with the configuration of
# step 3, and this script's own as the client, which has nothing of the daemon's package: a plain
# user knocks with /usr/bin/halvoran-knock and the key of step 4, and reaches the service, while
# a plain connection does not. Run by package_install_test.sh with both packages installed.
#
# usage: quick_start_test.sh
set -eu
. "$(dirname "$0")/../../scripts/own-netns.sh"

fail() { echo "FAIL: $*"; exit 1; }

server=halvoran-quick-start-$$
work=$(mktemp -d)
service=""
daemon=""
finish() {
    [ -z "$daemon" ] || { kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null || true; }
    [ -z "$service" ] || kill "$service" 2>/dev/null || true
    ip netns del "$server" 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT

ip netns add "$server"
on_server() { ip netns exec "$server" "$@"; }
ip link add client0 type veth peer name server0 netns "$server"
ip address add 192.0.2.2/24 dev client0
ip link set client0 up
on_server ip link set lo up
on_server ip address add 192.0.2.1/24 dev server0
on_server ip link set server0 up
devices=$(on_server ip -o link show | cut -d: -f2 | sed 's/@.*//' | tr -d ' ' | sort | tr '\n' ' ')
[ "$devices" = "lo server0 " ] ||
    fail "the server's namespace holds more than its own devices"

# Step 3, on the server: a key and a configuration that protects port 22 with it.
(
    cd /etc/halvoran-nftables
    umask 077
    /usr/bin/halvoran-knock --genkey >sshd.key
    printf 'ports:\n  22:\n    psk: "%s"\n' "$(cat sshd.key)" >config.yaml
)
# Step 4, on the client: the key in a file of the client's user alone.
user=nobody
chmod 711 "$work"
mkdir -m 700 "$work/home"
install -m 600 /dev/null "$work/home/server.key"
cat /etc/halvoran-nftables/sshd.key >"$work/home/server.key"
chown -R "$user" "$work/home"
# Step 3 goes on, on the server: the check, and the daemon as its unit runs it.
checked=$(/usr/sbin/halvoran-nftables --check 2>&1) || fail "check: $checked"
# (ip netns exec runs each in place, so that $! is its own PID.)
ip netns exec "$server" socat TCP-LISTEN:22,fork,reuseaddr SYSTEM:'echo hello from sshd' \
    2>/dev/null &
service=$!
# A state file left by an earlier run of this test belongs to a gone namespace that had the same
# inode: the daemon would rightly not trust it and withhold the current slot, which a machine
# that runs the quick start for the first time never sees.
inode=$(ip netns exec "$server" stat -L -c %i /proc/self/ns/net)
rm -f "/var/lib/halvoran-nftables/net-$inode.state"
ip netns exec "$server" /usr/sbin/halvoran-nftables >"$work/daemon.log" 2>&1 &
daemon=$!
i=0
until grep -q "Setup done, starting main loop" "$work/daemon.log"; do
    i=$((i + 1))
    [ "$i" -le 100 ] || fail "the daemon did not start: $(cat "$work/daemon.log")"
    sleep 0.1
done

# Without a knock, the port stays shut.
if socat -u TCP:192.0.2.1:22,connect-timeout=2 - </dev/null >/dev/null 2>&1; then
    fail "a plain connection reached the protected port"
fi
# Step 4 goes on, on the client: the knock, as ssh's ProxyCommand runs it. The server publishes a slot's
# numbers just after the slot begins: knock while the slot has begun and has time left.
while [ $(($(date +%s) % 30)) -lt 1 ] || [ $(($(date +%s) % 30)) -gt 27 ]; do sleep 0.5; done
got=$(setpriv --reuid="$user" --regid=nogroup --clear-groups \
    env HOME="$work/home" XDG_RUNTIME_DIR="$work/home" \
    /usr/bin/halvoran-knock -k "$work/home/server.key" 192.0.2.1 22 </dev/null 2>&1) ||
    fail "the knock: $got
$(cat "$work/daemon.log")"
[ "$got" = "hello from sshd" ] || fail "the knock reached: $got"
echo "quick start: the client package's halvoran-knock knocked through to the daemon's port 22"
