#!/bin/sh
# Installs what is missing, builds with warnings as errors, and runs every test: unit,
# integration and end-to-end (each kernel test in a network namespace of its own), then the
# unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer. Run as root.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
echo "== formatting"
scripts/format.sh --check

echo "== build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORAN_WERROR=ON
cmake --build build/release -j "$jobs"

echo "== all tests"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DHALVORAN_WERROR=ON \
    -DHALVORAN_SANITIZE=ON -DHALVORAN_BENCHMARKS=OFF
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs" -L unit
