#!/bin/sh
# Measures the real daemon against the kernel: how long the first application takes, how soon a
# slot's numbers are in the kernel after its boundary, how soon an exit signal is acted on while
# thousands of ports are being set up, and what an idle daemon costs.
#
# Usage, as root: bench/measure-daemon.sh [DAEMON]   (DAEMON defaults to the release build of
# this tree; the client beside it computes the numbers). Takes about eight minutes, in a
# network namespace of its own that it makes by re-executing itself.
set -eu

. "$(dirname "$0")/../scripts/own-netns.sh"
. "$(dirname "$0")/await-setup.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
# Not a sanitizer build, which would measure the sanitizers: the release build of scripts/test.sh.
daemon=${1:-$root/build/release/daemon/main/halvoran-nftables}
[ -x "$daemon" ] || {
    echo "measure-daemon.sh: no daemon binary; build first or name it" >&2
    exit 1
}
knock=$(dirname "$daemon")/../../client/halvoran-knock

period=2
tolerance=1
boundaries=8
starts=5
first_port=10000

work=$(mktemp -d /tmp/halvoran-measure-XXXXXX)
# A state folder of its own: a file that an earlier run left in the machine's folder under
# the name of this namespace would make the daemon withhold its first slot.
export STATE_DIRECTORY="$work/state"
daemon_pid=""
finish() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.1f\", $1 }"; }
key() { echo "key-$1-$2"; }

# write_config PORTS KEYS PERIOD
write_config() {
    {
        printf 'global:\n  period: %s\n  tolerance: %s\nports:\n' "$3" "$tolerance"
        p=0
        while [ "$p" -lt "$1" ]; do
            printf '  %s:\n    psk:\n' $((first_port + p))
            k=0
            while [ "$k" -lt "$2" ]; do
                printf '      - "%s"\n' "$(key $((first_port + p)) "$k")"
                k=$((k + 1))
            done
            p=$((p + 1))
        done
    } >"$work/config.yaml"
    chmod 600 "$work/config.yaml"
}

# start_daemon [--debug]: starts the daemon on config.yaml, sets $started and $daemon_pid, and
# returns once the first application is done. The log is in UTC, which the analysis relies on.
start_daemon() {
    : >"$work/daemon.log"
    started=$(now)
    TZ=UTC "$daemon" "$@" -c "$work/config.yaml" >"$work/daemon.log" 2>&1 &
    daemon_pid=$!
    await_setup "$daemon_pid" "$work/daemon.log"
}

stop_daemon() {
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || echo "measure-daemon.sh: the daemon exited with status $?" >&2
    daemon_pid=""
}

# Seconds of the day from the log's UTC time stamp; every period used divides a day.
time_of_day='function tod(s) {
    return substr(s, 12, 2) * 3600 + substr(s, 15, 2) * 60 + substr(s, 18, 12) }'

# Milliseconds from the daemon's start to "Setup done, starting main loop".
setup_ms() {
    awk -v started="$started" "$time_of_day"'
        /Setup done, starting main loop/ {
            d = tod($1) - started % 86400
            printf "%.1f\n", (d < 0 ? d + 86400 : d) * 1000
            exit
        }' "$work/daemon.log"
}

# For every complete pass at a slot boundary (the pass right after set-up is none): milliseconds
# from the boundary until the last addition of the pass came back from the kernel.
log_delays_ms() {
    awk -v period="$period" -v numbers="$1" "$time_of_day"'
        function finish() {
            if (passes > 1 && count == numbers) {
                d = last - boundary
                printf "%.1f\n", (d < 0 ? d + 86400 : d) * 1000
            }
        }
        /Setup done, starting main loop/ { running = 1; next }
        !running { next }
        /Allowing sequence/ {
            t = int(tod($1))
            if (t - t % period != boundary || passes == 0) {
                finish()
                boundary = t - t % period; count = 0; passes++
            }
            count++
            next
        }
        /Running nft command: add element/ { adding = 1; next }
        /Command gave/ && adding { last = tod($1); adding = 0 }
        /Command errored/ && adding { print "an addition failed" > "/dev/stderr"; adding = 0 }
        END { finish() }' "$work/daemon.log"
}

# Waits for the next slot boundary, then polls the kernel until the valid set of PORT holds the
# number that the client computes for KEY; prints the milliseconds since the boundary.
kernel_delay_ms() {
    t=$(now)
    boundary=$(awk "BEGIN { printf \"%d\", (int($t / $period) + 1) * $period }")
    sleep "$(awk "BEGIN { printf \"%.3f\", $boundary - $t }")"
    number=$(printf %s "$2" | "$knock" --print -p "$period" -k - 127.0.0.1 "$1" |
        sed 's/^number=\([0-9]*\) .*/\1/')
    until nft list set inet halvoran valid_seq | grep -qwF "$1 . $number"; do
        [ "$(date +%s)" -lt $((boundary + period)) ] || {
            echo "measure-daemon.sh: $number for port $1 never reached the kernel" >&2
            return
        }
    done
    calc "($(now) - $boundary) * 1000"
    echo
}

# median_max: the median and the maximum of the numbers on standard input, with their count.
median_max() {
    sort -n | awk '{ v[NR] = $1 } END {
        if (NR == 0) { printf "%8s %8s %3d", "-", "-", 0; exit }
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%8.1f %8.1f %3d", m, v[NR], NR }'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores); times in ms"
echo
echo "first application: process start until \"Setup done, starting main loop\", ${starts} starts"
printf '%5s %4s | %8s %8s %3s\n' ports keys median max n
for size in 1:1 1:10 10:1 10:10 100:1 100:10 500:1 1000:1 2000:1 4096:1; do
    ports=${size%:*} keys=${size#*:}
    write_config "$ports" "$keys" "$period"
    i=0
    while [ "$i" -lt "$starts" ]; do
        start_daemon
        setup_ms >>"$work/setup.$size"
        stop_daemon
        i=$((i + 1))
    done
    printf '%5s %4s | %s\n' "$ports" "$keys" "$(median_max <"$work/setup.$size")"
done

echo
echo "slot boundary until its numbers are in the kernel: period ${period} s," \
    "${boundaries} boundaries"
echo "  log: until the daemon's last addition of the pass came back (its --debug time stamps)"
echo "  kernel: until 'nft list set' shows the last port's last number as the client computes"
echo "  it (an upper bound: waking, the client and one listing take some 60 ms themselves)"
printf '%5s %4s | %8s %8s %3s | %8s %8s %3s\n' ports keys "log med" max n "kern med" max n
for ports in 1 10 100 500; do
    for keys in 1 10; do
        write_config "$ports" "$keys" "$period"
        start_daemon --debug
        last_port=$((first_port + ports - 1))
        last_key=$(key "$last_port" $((keys - 1)))
        : >"$work/kernel"
        i=0
        while [ "$i" -lt "$boundaries" ]; do
            kernel_delay_ms "$last_port" "$last_key" >>"$work/kernel"
            i=$((i + 1))
        done
        sleep 1
        stop_daemon
        printf '%5s %4s | %s | %s\n' "$ports" "$keys" \
            "$(log_delays_ms $((ports * keys)) | median_max)" "$(median_max <"$work/kernel")"
    done
done

echo
echo "exit signal while 4096 ports are being set up: SIGTERM 1 s after the start, 3 starts"
echo "  ms from the signal until \"Received exit signal\", and until the process ended"
write_config 4096 1 "$period"
: >"$work/acted" && : >"$work/ended"
i=0
while [ "$i" -lt 3 ]; do
    : >"$work/daemon.log"
    TZ=UTC "$daemon" -c "$work/config.yaml" >"$work/daemon.log" 2>&1 &
    daemon_pid=$!
    sleep 1
    signalled=$(now)
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || true
    daemon_pid=""
    calc "($(now) - $signalled) * 1000" >>"$work/ended" && echo >>"$work/ended"
    awk -v signalled="$signalled" "$time_of_day"'
        /Received exit signal/ {
            d = tod($1) - signalled % 86400
            printf "%.1f\n", (d < 0 ? d + 86400 : d) * 1000
        }' "$work/daemon.log" >>"$work/acted"
    grep -q "Setup done" "$work/daemon.log" || echo "  (the signal came before set-up was done)"
    i=$((i + 1))
done
printf '  acted on: %s\n  ended:    %s\n' "$(median_max <"$work/acted")" \
    "$(median_max <"$work/ended")"

# status_kb FIELD: a field of the daemon's /proc/PID/status, in kB.
status_kb() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$daemon_pid/status"; }
# The daemon's CPU time so far in ms: utime + stime (in clock ticks), and the scheduler's exact
# time on a CPU, which short wake-ups do not escape.
cpu_ms() {
    awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) * 1000 / hz }' "/proc/$daemon_pid/stat"
}
on_cpu_ms() { awk '{ print $1 / 1000000 }' "/proc/$daemon_pid/schedstat"; }

idle=60
echo
echo "idle daemon: 10 ports with 1 key each, period 30 s, no --debug, ${idle} s after set-up"
write_config 10 1 30
start_daemon
rss=$(status_kb VmRSS) cpu=$(cpu_ms) on_cpu=$(on_cpu_ms)
sleep "$idle"
echo "VmRSS ${rss} kB after set-up, $(status_kb VmRSS) kB ${idle} s later;" \
    "VmHWM $(status_kb VmHWM) kB"
echo "utime + stime: ${cpu} ms until set-up was done," \
    "$(calc "$(cpu_ms) - $cpu") ms in the ${idle} s"
echo "time on a CPU: $(calc "$on_cpu") ms until set-up was done," \
    "$(calc "$(on_cpu_ms) - $on_cpu") ms in the ${idle} s"
stop_daemon
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
