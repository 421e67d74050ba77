# Sourced by the benchmarks that start the daemon.
#
# await_setup PID LOG [LOG...]: returns once the daemon PID has written to LOG that its table
# stands; when it stops first, prints its LOGs and exits.
await_setup() {
    awaited_pid=$1
    shift
    until grep -q "Setup done, starting main loop" "$1" 2>/dev/null; do
        kill -0 "$awaited_pid" 2>/dev/null || {
            cat "$@" >&2
            echo "$(basename "$0"): the daemon stopped" >&2
            exit 1
        }
        sleep 0.01
    done
}

# show_warnings LOG: the daemon's warnings in LOG, indented, or "(none)".
show_warnings() {
    echo "the daemon's warnings:"
    if grep -q " WARN " "$1"; then
        grep " WARN " "$1" | sed 's/^/  /'
    else
        echo "  (none)"
    fi
}
