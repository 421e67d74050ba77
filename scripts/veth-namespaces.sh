# Sourced by the benchmarks that run a client and a server in network namespaces of their own,
# joined by a veth pair on a /24. The names of the namespaces made so far are in $made, for the
# caller's clean-up to delete, also when a step fails half-way.
#
# Usage: . "$(dirname "$0")/../scripts/veth-namespaces.sh"
#        make_namespaces CLIENT CLIENT_ADDRESS CLIENT_END SERVER SERVER_ADDRESS SERVER_END

# clean_up PID...: for the caller's trap on EXIT, with the processes it started: ends those that
# still run, deletes the namespaces in $made and removes the work folder $work.
clean_up() {
    for pid in "$@"; do
        if kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
    done
    for namespace in $made; do ip netns delete "$namespace"; done
    rm -rf "$work"
}

# require_only NAMESPACE END: before any nft command or traffic there, NAMESPACE holds nothing
# but its loopback device and the veth END that the script made.
require_only() {
    links=$(ip -n "$1" -o link show | cut -d: -f2 | sed 's/@.*//' | tr -d ' ' | tr '\n' ' ')
    [ "$links" = "lo $2 " ] || {
        echo "$(basename "$0"): $1 holds more than this script made: $links" >&2
        exit 1
    }
}

make_namespaces() {
    ip netns add "$1"
    made="$1"
    ip netns add "$4"
    made="$made $4"
    ip -n "$1" link add "$3" type veth peer name "$6" netns "$4"
    ip -n "$1" addr add "$2/24" dev "$3"
    ip -n "$4" addr add "$5/24" dev "$6"
    for namespace in $made; do ip -n "$namespace" link set lo up; done
    ip -n "$1" link set "$3" up
    ip -n "$4" link set "$6" up
    require_only "$1" "$3"
    require_only "$4" "$6"
}
