#!/bin/sh
# Runs the packaged daemon under its packaged systemd unit, with every hardening line:
# systemd boots as PID 1 in namespaces of its own (network, mount, PID, cgroup, UTS, IPC),
# believes it runs in a container, sees only this unit and a target that wants nothing else,
# and the test starts, reloads (a good file, then one that the check refuses), stops and starts
# the service again through it. No unit of the machine is ever started, the machine's kernel
# settings stay read-only, and the ruleset goes into the sandbox's own network namespace. Exits
# 77 (skipped) where such a sandbox cannot be made.
#
# usage: service_sandbox_test.sh SCRATCH   (after build_package.sh)
set -eu
daemon=$1/root/usr/sbin/halvoran-nftables
unit=$1/root/usr/lib/systemd/system/halvoran-nftables.service

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root"
systemd=/lib/systemd/systemd
[ -x "$systemd" ] || skip "no $systemd"
cgroup2=$(findmnt -n -t cgroup2 -o TARGET | head -n 1)
[ -n "$cgroup2" ] || skip "no cgroup2 hierarchy"
own_cgroup=$(sed -n 's/^0:://p' /proc/self/cgroup)
sandbox_cgroup="$cgroup2${own_cgroup%/}/halvoran-sandbox-$$"
mkdir "$sandbox_cgroup" 2>/dev/null || skip "cannot create a cgroup under $cgroup2$own_cgroup"

work=$(mktemp -d)
launcher=""
init=""
cleanup() {
    # Killing the sandbox's PID 1 kills everything in it; unshare's child dies with unshare.
    [ -z "$init" ] || kill -KILL "$init" 2>/dev/null || true
    if [ -n "$launcher" ]; then
        kill -KILL "$launcher" 2>/dev/null || true
        wait "$launcher" 2>/dev/null || true
    fi
    # The cgroups empty as the killed processes are reaped.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        find "$sandbox_cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
        [ -d "$sandbox_cgroup" ] || break
        sleep 0.2
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Everything the sandbox sees of the test lives in $work, mounted at /run/sandbox.
mkdir "$work/units" "$work/units/halvoran-nftables.service.d" "$work/none"
cp "$daemon" "$work/halvoran-nftables"
cp "$unit" "$work/units/halvoran-nftables.service"
cat >"$work/units/sandbox.target" <<'EOF'
[Unit]
Description=Sandbox boot with the daemon's service only
DefaultDependencies=no
Wants=halvoran-nftables.service
EOF
cat >"$work/units/halvoran-nftables.service.d/sandbox.conf" <<'EOF'
[Unit]
DefaultDependencies=no
[Service]
ExecStart=
ExecStart=/run/sandbox/halvoran-nftables --config /run/sandbox/config.yaml
ExecReload=
ExecReload=/run/sandbox/halvoran-nftables --check --config /run/sandbox/config.yaml
ExecReload=/bin/kill -HUP $MAINPID
StandardOutput=append:/run/sandbox/daemon.log
StandardError=inherit
Restart=no
EOF
# The drop-in that docs/recipes.md ("Prometheus") gives: the one folder outside its own that
# the daemon may write.
cat >"$work/units/halvoran-nftables.service.d/metrics.conf" <<'EOF'
[Service]
ReadWritePaths=/var/lib/prometheus/node-exporter
EOF
# Long keys and mode 0600, or the daemon would warn.
metrics='metrics_file: /var/lib/prometheus/node-exporter/halvoran-nftables.prom\n'
printf "ports:\n  2200:\n    psk: \"sandbox-key-number-one\"\n    audit: all\n$metrics" >"$work/config.yaml"
chmod 600 "$work/config.yaml"
: >"$work/systemd.log"

# Inside: fresh /run, /tmp and /sys; read-only root and kernel settings; the console and the
# kernel log redirected, so that nothing of the machine changes.
# shellcheck disable=SC2016
setup='
set -e
mount -t tmpfs tmpfs /run
mkdir /run/sandbox
mount --bind "$0" /run/sandbox
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /var/tmp
mount -t tmpfs tmpfs /var/lib
mkdir -p /var/lib/prometheus/node-exporter
mount -o remount,bind,ro /
mount -t sysfs -o ro sysfs /sys
mount -t cgroup2 cgroup2 /sys/fs/cgroup
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
mount --bind /dev/null /dev/console
mount --bind /run/sandbox/systemd.log /dev/kmsg
: >/run/sandbox/booting
exec "$@"
'
sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$sandbox_cgroup" \
    unshare --fork --kill-child --pid --mount --net --uts --ipc --cgroup --mount-proc \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin container=halvoran-sandbox \
    SYSTEMD_UNIT_PATH=/run/sandbox/units \
    SYSTEMD_GENERATOR_PATH=/run/sandbox/none \
    SYSTEMD_ENVIRONMENT_GENERATOR_PATH=/run/sandbox/none \
    setpriv --bounding-set -sys_time,-sys_module,-sys_boot,-syslog,-sys_rawio,-wake_alarm \
    sh -c "$setup" "$work" \
    "$systemd" --system --unit=sandbox.target --log-target=kmsg --log-level=debug --show-status=no \
    </dev/null >"$work/unshare.log" 2>&1 &
launcher=$!

# The sandbox's PID 1, seen from here.
for _ in $(seq 50); do
    [ -e "$work/booting" ] && break
    sleep 0.1
done
[ -e "$work/booting" ] || skip "cannot make the sandbox: $(cat "$work/unshare.log")"
init=$(tr -d ' ' <"/proc/$launcher/task/$launcher/children")
# Its root directory too: in a chroot, the mount namespace's own root lies outside it.
in_sandbox() { nsenter -t "$init" -m -p -n -r -w "$@"; }
# The sandbox's network namespace is its own: it holds nothing but its loopback device, so no
# nft command below can reach the machine's firewall.
[ "$(in_sandbox ip -o link show | cut -d: -f2)" = " lo" ] ||
    fail "the sandbox's network namespace holds more than its loopback device"

show_logs() {
    echo "--- daemon's log"; cat "$work/daemon.log" 2>/dev/null || true
    echo "--- systemd's log"; cat "$work/systemd.log"
}
# Runs a command until it succeeds, for up to 20 seconds.
wait_until() {
    what=$1
    shift
    for _ in $(seq 100); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    show_logs
    fail "$what"
}
logged() { grep -q "$1" "$work/daemon.log"; }
# nft's JSON listing of valid_seq holds a number for port 2200: {"elem": {"val": {"concat": [2200,
# NUMBER]}, "timeout": ...}}.
published() {
    in_sandbox nft -j list set inet halvoran valid_seq | /usr/bin/python3 -c '
import json, sys
listed = [entry["set"] for entry in json.load(sys.stdin)["nftables"] if "set" in entry]
elements = [item.get("elem", item) for set in listed for item in set.get("elem", [])]
sys.exit(not any(element.get("val", element)["concat"][0] == 2200 for element in elements))'
}
active() { [ "$(in_sandbox systemctl is-active halvoran-nftables.service)" = active ]; }

# Started: systemd holds the service active only once the table is in the sandbox's namespace,
# with a valid number published.
wait_until "not started" active
logged "Setup done, starting main loop" || { show_logs; fail "active before its table stood"; }
published || { show_logs; fail "active before a number was published"; }
# Ready means that --status finds the daemon's counts; the metrics are written too.
in_sandbox /run/sandbox/halvoran-nftables --status | grep -q "^       key 1 (.*): 0 admitted, 0 refused$" ||
    { show_logs; fail "no counts per key"; }
wait_until "no metrics" in_sandbox grep -q 'halvoran_knocks_total{port="2200",key="1",result="admitted"} 0' \
    /var/lib/prometheus/node-exporter/halvoran-nftables.prom

# Reload: a second port appears.
printf "ports:\n  2200:\n    psk: \"sandbox-key-number-one\"\n    audit: all\n  2201:\n    psk: \"sandbox-key-number-two\"\n$metrics" \
    >"$work/config.yaml"
in_sandbox systemctl reload halvoran-nftables.service
wait_until "not reloaded" logged "Reloaded configuration"
in_sandbox nft list chain inet halvoran port_2201 >/dev/null || fail "no chain for the new port"

# A file that the daemon would refuse fails the reload with the check's message, and the daemon
# is never signalled: the running configuration stays.
reloads=$(grep -c "Received reload signal" "$work/daemon.log")
printf 'ports:\n  2200:\n    psk: "sandbox-key-number-one"\n    period: 0\n' >"$work/config.yaml"
if in_sandbox systemctl reload halvoran-nftables.service 2>/dev/null; then
    show_logs
    fail "a file with period 0 was reloaded"
fi
logged "Unable to validate config at '/run/sandbox/config.yaml'" || { show_logs; fail "no message"; }
[ "$(grep -c "Received reload signal" "$work/daemon.log")" = "$reloads" ] ||
    fail "the daemon was signalled"
in_sandbox nft list chain inet halvoran port_2201 >/dev/null || fail "the running configuration is gone"

# Stop: the daemon exits with status 0, takes its table with it, and keeps the numbers used so
# far in its state folder.
in_sandbox systemctl stop halvoran-nftables.service
wait_until "not stopped" logged "Cleanup done, exiting"
in_sandbox sh -c 'grep -q "^exited " /var/lib/halvoran-nftables/net-*.state' ||
    fail "no state file kept"
in_sandbox sh -c '! ls /run/halvoran-nftables/*.status /var/lib/prometheus/node-exporter/* 2>/dev/null' ||
    fail "the status or the metrics file left after stop"
state=$(in_sandbox systemctl show -p Result -p ExecMainStatus halvoran-nftables.service)
[ "$state" = "$(printf 'Result=success\nExecMainStatus=0')" ] || fail "stopped with $state"
if in_sandbox nft list table inet halvoran >/dev/null 2>&1; then fail "table left after stop"; fi
if grep -Eq "ERROR|WARN" "$work/daemon.log"; then show_logs; fail "errors logged"; fi

# Started again, the daemon takes the used numbers over from its state file: the runtime folder,
# which tells this boot's files from others, outlasts the stop.
printf "ports:\n  2200:\n    psk: \"sandbox-key-number-one\"\n" >"$work/config.yaml"
in_sandbox systemctl start halvoran-nftables.service
wait_until "not started again" active
published || { show_logs; fail "no number published after the restart"; }
in_sandbox systemctl stop halvoran-nftables.service
[ "$(grep -c "Cleanup done, exiting" "$work/daemon.log")" = 2 ] || { show_logs; fail "not stopped again"; }
if grep -Eq "ERROR|WARN" "$work/daemon.log"; then show_logs; fail "errors logged after the restart"; fi
echo "started, published, counted, wrote metrics, reloaded, refused a bad file, stopped and restarted under the full unit"
