#!/bin/sh
# How the daemon's table scales: set-up of 1,000 ports and of the most a configuration may have
# (4,096), beside `nft -f` of the same table listed; restoring it after another process deleted
# it, flushed the ruleset (both make the table anew) or slipped a rule into one port's chain
# (repaired in place), from the change until the daemon has committed the restore, which closes
# the door; the daemon's peak memory; its exit after a signal, once set up and during a set-up;
# an allow list of 10,000 prefixes shared by ten ports; and the daemon's memory with one port at
# the size bound. Times come from the daemon's log, which it writes right after each
# transaction.
#
# Usage, as root: bench/scale.sh [DAEMON [RUNS]]   (DAEMON defaults to the release build of this
# tree, RUNS to 3). Takes a few minutes, in a network namespace of its own that it makes by
# re-executing itself.
set -eu

. "$(dirname "$0")/../scripts/own-netns.sh"
. "$(dirname "$0")/await-setup.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
daemon=${1:-$root/build/release/daemon/main/halvoran-nftables}
runs=${2:-3}
[ -x "$daemon" ] || {
    echo "scale.sh: no daemon binary; build first or name it" >&2
    exit 1
}
[ -x /usr/bin/time ] || {
    echo "scale.sh: needs /usr/bin/time (Debian's package time)" >&2
    exit 1
}

work=$(mktemp -d /tmp/halvoran-scale-XXXXXX)
daemon_pid=""
finish() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT
export STATE_DIRECTORY="$work/state"

now() { date +%s.%N; }
# Seconds since the epoch of a log line's UTC time stamp.
log_time='function stamp(line) {
    cmd = "date -u -d \"" substr(line, 1, 29) "\" +%s.%N"; cmd | getline t; close(cmd); return t }'

# ports_config PORTS [ALLOW_FILE]: PORTS ports from 10000 on, a key each, period 30, and every
# port with the allow list in ALLOW_FILE when it is given.
ports_config() {
    awk -v ports="$1" -v allow="${2:-}" 'BEGIN {
        # No guessing budget: the probes of the restores are plain SYNs from one source.
        print "global:\n  period: 30\n  tolerance: 10\n  guess_limit: off"
        if (allow != "") { getline list < allow; print "  allow: " list }
        print "ports:"
        for (p = 0; p < ports; p++) printf "  %d:\n    psk: \"key-of-port-%d-for-the-bench\"\n", 10000 + p, p
    }' >"$work/config.yaml"
    chmod 600 "$work/config.yaml"
}

# The median of the numbers given.
median() {
    echo "$@" | tr ' ' '\n' | sort -n | awk 'NF { v[++n] = $1 } END {
        printf "%.2f", n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }'
}

# Starts the daemon and returns once it is set up, with the seconds from the start in $setup.
start_daemon() {
    : >"$work/daemon.log"
    started=$(now)
    TZ=UTC "$daemon" -c "$work/config.yaml" >"$work/daemon.log" 2>&1 &
    daemon_pid=$!
    await_setup "$daemon_pid" "$work/daemon.log"
    setup=$(awk -v started="$started" "$log_time"'
        /Setup done/ { printf "%.2f", stamp($0) - started; exit }' "$work/daemon.log")
}

# Stops the daemon, with the seconds from the signal until it exited in $exited.
stop_daemon() {
    signalled=$(now)
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || echo "scale.sh: the daemon exited with status $?" >&2
    exited=$(awk "BEGIN { printf \"%.2f\", $(now) - $signalled }")
    daemon_pid=""
    rm -rf "$STATE_DIRECTORY"
}

# nft_load FILE: loads the listed table into an empty ruleset, with the seconds it took in
# $loaded and nft's peak memory in $nft_kb.
nft_load() {
    nft flush ruleset
    /usr/bin/time -f "%e %M" -o "$work/time" nft -f "$1"
    loaded=$(cut -d' ' -f1 "$work/time") nft_kb=$(cut -d' ' -f2 "$work/time")
    nft flush ruleset
}

# restored COMMAND: runs an nft command that undoes the protection and sets $door to the seconds
# until a plain SYN to port 10000 is dropped again (the restore's transaction is in the kernel),
# probing every 50 ms at most, and $warned to the seconds until the daemon's warning that it
# restored the table, which it writes once it has read the table back.
restored() {
    before=$(grep -c "Another process changed the table" "$work/daemon.log" || true)
    changed=$(now)
    door=$(python3 - "$1" <<'PROBE'
import socket, subprocess, sys, time

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 10000))
listener.listen(4096)
listener.setblocking(False)
changed = time.time()
subprocess.run(["nft", sys.argv[1]], check=True)
while True:
    attempt = time.time()
    probe = socket.socket()
    probe.settimeout(0.05)
    try:
        probe.connect(("127.0.0.1", 10000))
    except socket.timeout:
        break
    finally:
        probe.close()
    try:  # a full accept queue would drop SYNs too
        while True:
            listener.accept()[0].close()
    except BlockingIOError:
        pass
print(f"{attempt - changed:.2f}")
PROBE
)
    until [ "$(grep -c "Another process changed the table" "$work/daemon.log" || true)" -gt "$before" ]; do
        sleep 0.01
    done
    warned=$(grep "Another process changed the table" "$work/daemon.log" | tail -n 1 |
        awk -v changed="$changed" "$log_time"'{ printf "%.2f", stamp($0) - changed }')
}

status_kb() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$daemon_pid/status"; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores); times in seconds"
echo
echo "restores: seconds until a plain SYN is dropped again / until the daemon's warning"
printf '%6s | %-6s | %-6s | %-12s | %-12s | %-12s | %-8s | %-8s | %s\n' ports set-up "nft -f" \
    "table gone" "flushed" "one rule" "VmHWM kB" "nft kB" "exit"
for ports in 1000 4096; do
    ports_config "$ports"
    setups="" deleted="" flushed="" rule="" deleted_warned="" flushed_warned="" rule_warned=""
    loads="" exits=""
    i=0
    while [ "$i" -lt "$runs" ]; do
        start_daemon
        setups="$setups $setup"
        [ "$i" -gt 0 ] || nft list table inet halvoran >"$work/table.nft"
        sleep 1
        restored "delete table inet halvoran"
        deleted="$deleted $door" deleted_warned="$deleted_warned $warned"
        sleep 1
        restored "flush ruleset"
        flushed="$flushed $door" flushed_warned="$flushed_warned $warned"
        sleep 1
        restored "insert rule inet halvoran port_10000 accept"
        rule="$rule $door" rule_warned="$rule_warned $warned"
        hwm=$(status_kb VmHWM)
        stop_daemon
        exits="$exits $exited"
        nft_load "$work/table.nft"
        loads="$loads $loaded"
        i=$((i + 1))
    done
    printf '%6s | %-6s | %-6s | %-12s | %-12s | %-12s | %-8s | %-8s | %s\n' "$ports" \
        "$(median $setups)" "$(median $loads)" "$(median $deleted) / $(median $deleted_warned)" \
        "$(median $flushed) / $(median $flushed_warned)" "$(median $rule) / $(median $rule_warned)" \
        "$hwm" "$nft_kb" "$(median $exits)"
    echo "  all runs: set-up$setups; nft -f$loads; table gone$deleted /$deleted_warned;" \
        "flushed$flushed /$flushed_warned; one rule$rule /$rule_warned; exit$exits"
done

echo
echo "ten ports sharing an allow list of 10,000 IPv4 prefixes"
awk 'BEGIN { printf "["; for (i = 0; i < 10000; i++) printf "%s10.%d.%d.0/24", i ? ", " : "", i / 256, i % 256; print "]" }' \
    >"$work/allowed"
ports_config 10 "$work/allowed"
start_daemon
sleep 1
restored "delete table inet halvoran"
echo "  set-up $setup s; table deleted: a plain SYN dropped again after $door s, the warning after" \
    "$warned s; VmHWM $(status_kb VmHWM) kB"
stop_daemon

echo
echo "exit signal during the set-up of 4,096 ports: SIGTERM 0.5 s after the start"
ports_config 4096
: >"$work/daemon.log"
TZ=UTC "$daemon" -c "$work/config.yaml" >"$work/daemon.log" 2>&1 &
daemon_pid=$!
sleep 0.5
signalled=$(now)
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
daemon_pid=""
echo "  ended $(awk "BEGIN { printf \"%.2f\", $(now) - $signalled }") s after the signal"
rm -rf "$STATE_DIRECTORY"

echo
echo "one port at the size bound: period 30, tolerance 86400, 2 keys x 64 connections"
printf 'ports:\n  22:\n    psk: ["first-key-of-the-bench", "second-key-of-the-bench"]\n    period: 30\n    tolerance: 86400\n    connections: 64\n' \
    >"$work/config.yaml"
chmod 600 "$work/config.yaml"
start_daemon
sleep 2
nft list table inet halvoran >"$work/table.nft"
echo "  set-up $setup s, $(nft list set inet halvoran valid_seq | grep -o ' \. ' | wc -l) numbers live," \
    "VmRSS $(status_kb VmRSS) kB, VmHWM $(status_kb VmHWM) kB"
stop_daemon
nft_load "$work/table.nft"
echo "  exit $exited s after the signal; nft -f of the table listed: $loaded s, $nft_kb kB peak"
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
