#!/bin/sh
# The one Release build of the two programs that the demo runs and the Debian packages are made
# of, in build/demo: without tests and benchmarks, as cpack wants it. Installs what is missing,
# configures, and builds whatever is missing or out of date (nothing, when the build is
# current). Run as root, alone or sourced by demo.sh and package.sh, which go on with $build.
set -eu
cd "$(dirname "$0")/.."
build=build/demo

echo "== Installing the packages that are missing"
scripts/install-deps.sh >/dev/null
echo "== Configuring a Release build of the daemon and the client in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DHALVORAN_BENCHMARKS=OFF >/dev/null
# Measured on a 2-core machine that others were building on (load average 4 to 6): 4 minutes
# for the first build, 2.5 minutes of processor time; a current build takes seconds.
echo "== Building them with $(nproc) jobs (some 4 minutes on two busy cores the first time)"
# Everything the packages hold, manual pages too, so that cpack finds nothing left to build.
cmake --build "$build" -j "$(nproc)"
