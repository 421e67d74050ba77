#!/bin/sh
# The demo itself, run by demo.sh inside a fresh network namespace: BUILD is the build folder.
set -eu
build=$(realpath "$1")
daemon=$build/daemon/main/halvoran-nftables
knock=$build/client/halvoran-knock

# A fresh network namespace holds nothing but its loopback device; the machine's own holds
# more. Anything else is refused, so that the demo never reaches the machine's firewall.
if [ "$(ip -o link show | cut -d: -f2 | tr -d ' ')" != "lo" ]; then
    echo "demo-in-namespace.sh: refusing to run outside a fresh network namespace" >&2
    echo "(run scripts/demo.sh, or: unshare --net $0 BUILD)" >&2
    exit 1
fi
ip link set lo up

work=$(mktemp -d /tmp/halvoran-demo-XXXXXX)
# The client's memory of used slots stays in here, away from the user's own.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The daemon's state file too: in the machine's folder, a file left by an earlier daemon in a gone
# namespace of the same inode (an earlier demo's, a test's) would rightly not be trusted, and the
# daemon would withhold the current slot that the demo knocks in.
export STATE_DIRECTORY="$work/state"
mkdir -m 700 "$STATE_DIRECTORY"
service_pid=""
daemon_pid=""
finish() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT

step() { printf '\n== %s\n' "$*"; }
ok() { printf '   ok: %s\n' "$*"; }
fail() {
    printf '   FAILED: %s\n' "$*"
    exit 1
}

# Waits up to ten seconds for a log line that contains $1.
wait_for_log() {
    i=0
    until grep -q -- "$1" "$work/daemon.log"; do
        i=$((i + 1))
        [ "$i" -le 100 ] || fail "no log line '$1'"
        sleep 0.1
    done
}

# A slot's numbers are published just after its first second, and the replay below must fall
# into the same slot: knock only while the slot has begun and has a few seconds left.
wait_for_quiet_moment() {
    while :; do
        phase=$(($(date +%s) % 30))
        [ "$phase" -ge 2 ] && [ "$phase" -le 24 ] && return
        sleep 0.5
    done
}

cat >"$work/config.yaml" <<'YAML'
ports:
  2222:
    psk: "demo-key"
    reject: true
YAML
chmod 600 "$work/config.yaml"
echo demo-key >"$work/demo.key"
chmod 600 "$work/demo.key"

step "halvoran-nftables --check reads the file as the daemon would: warnings, each port's settings, never a key"
checked=$("$daemon" --check -c "$work/config.yaml" 2>&1) || fail "the check refused the file"
echo "$checked" | sed 's/^/   /'
ok "the daemon accepts the file (its short demo key draws a warning)"

step "A small service listens on port 2222; the daemon protects it (key 'demo-key', period 30 s, reject)"
socat TCP-LISTEN:2222,fork,reuseaddr SYSTEM:'echo hello from the protected service' &
service_pid=$!
"$daemon" -c "$work/config.yaml" >"$work/daemon.log" 2>&1 &
daemon_pid=$!
wait_for_log "Setup done, starting main loop"
sed 's/^/   log: /' "$work/daemon.log"

step "The daemon's table: a chain per port, its sets, and the dispatch map that its input chain looks up"
nft list table inet halvoran | sed 's/^/   /'

step "A plain connection (the kernel's own sequence number) is refused"
if socat -T2 - TCP:127.0.0.1:2222,connect-timeout=2 </dev/null >/dev/null 2>&1; then
    fail "the plain connection got through"
fi
ok "connection refused"

step "halvoran-knock opens the connection with the slot's number as its SYN's sequence number"
wait_for_quiet_moment
echo "   now: $("$knock" --print -k "$work/demo.key" 127.0.0.1 2222)"
reply=$("$knock" -k "$work/demo.key" 127.0.0.1 2222 </dev/null) || fail "the knock was refused"
echo "   service says: $reply"
ok "knock accepted"

step "A second connection in the slot: the daemon replaced the used number, and the client takes the next"
"$knock" --check --no-wait -k "$work/demo.key" 127.0.0.1 2222 2>"$work/knock.err" ||
    fail "the second connection was refused: $(cat "$work/knock.err")"
ok "the slot's second number accepted"

step "A client without that memory sends it anyway: refused, each number opens the port once"
if XDG_RUNTIME_DIR="$work/elsewhere" "$knock" --check -t 2 -k "$work/demo.key" 127.0.0.1 2222 \
    2>"$work/knock.err"; then
    fail "the replay got through"
fi
sed 's/^/   client says: /' "$work/knock.err"
ok "replay refused"

step "halvoran-nftables --status: each port's policy and how many numbers are live and used"
"$daemon" --status | sed 's/^/   /'
"$daemon" --status | grep -Eq '^2222 +reject +required +no +yes +[0-9]+ +2 ' ||
    fail "the used numbers are not counted"
ok "counts only, never a number"

step "A changed configuration (a second port) is applied on SIGHUP"
cat >>"$work/config.yaml" <<'YAML'
  2223:
    psk: "another-key"
YAML
lines=$(wc -l <"$work/daemon.log")
kill -HUP "$daemon_pid"
wait_for_log "Reloaded configuration"
tail -n +"$((lines + 1))" "$work/daemon.log" | sed 's/^/   log: /'
"$daemon" --status | grep -Eq '^2223 +drop +required ' || fail "port 2223 is not dispatched"
ok "port 2223 is protected too"

step "Another process flushes the whole ruleset, as 'systemctl restart nftables' does"
lines=$(wc -l <"$work/daemon.log")
nft flush ruleset
if grep -q "cannot give the table an owner" "$work/daemon.log"; then
    wait_for_log "Another process changed the table"
    tail -n +"$((lines + 1))" "$work/daemon.log" | sed 's/^/   log: /'
    nft list chain inet halvoran port_2222 >/dev/null 2>&1 || fail "the table was not restored"
    ok "restored within a second, with the slot's numbers"
else
    nft list chain inet halvoran port_2222 >/dev/null 2>&1 || fail "the table is gone"
    if nft add rule inet halvoran port_2222 accept 2>/dev/null; then
        fail "another process changed the owned table"
    fi
    ok "the table has an owner: the flush passed it by, and no other process may change it"
fi

step "A second daemon in the same network namespace refuses to start"
if "$daemon" -c "$work/config.yaml" >"$work/second.log" 2>&1; then
    fail "the second daemon started"
fi
sed 's/^/   log: /' "$work/second.log"
ok "the first daemon keeps its table"

step "SIGTERM: the daemon removes its table and exits"
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
tail -n 2 "$work/daemon.log" | sed 's/^/   log: /'
[ "$status" -eq 0 ] || fail "the daemon exited with status $status"
if nft list table inet halvoran >/dev/null 2>&1; then
    fail "the table is still there"
fi
ok "table gone, exit status 0"

printf '\nDemo finished: everything behaved as described.\n'
