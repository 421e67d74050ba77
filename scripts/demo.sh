#!/bin/sh
# Installs what is missing, builds, and shows the daemon at work in a throwaway network
# namespace: the machine's own firewall is never touched. Run as root.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh >/dev/null
echo "Building (this takes a few minutes the first time)..."
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null

exec unshare --net scripts/demo-in-namespace.sh build/release
