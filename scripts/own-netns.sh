# Sourced first thing by the scripts that change a ruleset, so that they never reach the
# machine's own firewall: the first time it re-executes the script under `unshare --net`; in
# the new namespace it refuses to go on unless that namespace differs from the one the script
# started in and holds nothing but its loopback device, which it then brings up. (Comparing
# with PID 1's namespace is no test: where that is unreadable, it passes anywhere.)
#
# Usage: . "$(dirname "$0")/../scripts/own-netns.sh"
if [ -z "${HALVORAN_OUTER_NETNS+set}" ]; then
    HALVORAN_OUTER_NETNS=$(readlink /proc/self/ns/net) exec unshare --net -- sh "$0" "$@"
fi
if [ "$(readlink /proc/self/ns/net)" = "$HALVORAN_OUTER_NETNS" ] ||
    [ "$(ip -o link show | cut -d: -f2)" != " lo" ]; then
    echo "$(basename "$0"): refusing to run outside a network namespace of its own" >&2
    exit 1
fi
ip link set lo up
