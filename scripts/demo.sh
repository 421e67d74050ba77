#!/bin/sh
# Installs what is missing, builds the daemon and the client (in build/demo, the build that
# scripts/package.sh then makes the packages of), and shows the daemon at work in a throwaway
# network namespace: the machine's own firewall is never touched. Run as root.
set -eu
cd "$(dirname "$0")/.."
. scripts/release-build.sh

exec unshare --net scripts/demo-in-namespace.sh "$build"
