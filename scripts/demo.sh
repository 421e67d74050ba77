#!/bin/sh
# Installs what is missing, builds the daemon and the client (nothing else, in build/demo), and
# shows the daemon at work in a throwaway network namespace: the machine's own firewall is never
# touched. Run as root.
set -eu
cd "$(dirname "$0")/.."
build=build/demo

echo "== Installing the packages that are missing"
scripts/install-deps.sh >/dev/null
echo "== Configuring a Release build of the daemon and the client in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DHALVORAN_BENCHMARKS=OFF >/dev/null
echo "== Building them with $(nproc) jobs (a minute or two on two cores the first time)"
cmake --build "$build" -j "$(nproc)" --target halvoran-nftables halvoran-knock

exec unshare --net scripts/demo-in-namespace.sh "$build"
