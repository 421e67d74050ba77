#!/bin/sh
# Measures the knocking client from spawn to a connected socket against a local listener, pair
# by pair beside spawning /bin/true followed by a plain connect, with the page faults of both.
#
# Usage, as root: bench/client-startup.sh [KNOCK [PAIRS]]   (KNOCK defaults to the release build
# of this tree, PAIRS to 200). Takes some seconds, in a network namespace of its own that it makes
# by re-executing itself.
set -eu

. "$(dirname "$0")/../scripts/own-netns.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
# Not a sanitizer build, which would measure the sanitizers: the release build of scripts/test.sh.
knock=${1:-$root/build/release/client/halvoran-knock}
pairs=${2:-200}
bench=$root/build/release/bench/client_startup
for program in "$knock" "$bench"; do
    [ -x "$program" ] || {
        echo "client-startup.sh: no $program; build first" >&2
        exit 1
    }
done

# In a tmpfs, as XDG_RUNTIME_DIR is, since the work folder holds the client's memories.
work=$(mktemp -d /dev/shm/halvoran-startup-XXXXXX)
trap 'rm -rf "$work"' EXIT
(umask 077 && echo "startup-key" >"$work/key")

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
echo "client: $knock"
"$bench" "$knock" "$work/key" "$work" "$pairs"
