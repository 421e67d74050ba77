#!/bin/sh
# Installs what is missing, builds once with warnings as errors, and runs every test: unit,
# integration and end-to-end (each kernel test in a network namespace of its own), the package
# tests, and each benchmark once, briefly. Run as root.
#
# With --sanitize the build is instrumented with AddressSanitizer and UndefinedBehaviorSanitizer
# instead, and every test runs under them but the package tests: packages of instrumented
# programs are not what anybody installs. The daemon then meets the kernel's messages and the
# packets of the end-to-end tests instrumented.
#
# usage: test.sh [--sanitize]
set -eu
cd "$(dirname "$0")/.."

case "${1:-}" in
    "")
        build=build/release
        type=Release
        sanitize=OFF
        ;;
    --sanitize)
        build=build/sanitize
        type=Debug
        sanitize=ON
        ;;
    *)
        echo "usage: scripts/test.sh [--sanitize]" >&2
        exit 2
        ;;
esac

start=$(date +%s)
stage() { echo "== $* (at $(($(date +%s) - start)) s)"; }

stage "dependencies"
scripts/install-deps.sh

stage "formatting"
scripts/format.sh --check

stage "build: $type, sanitizers $sanitize, in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="$type" -DHALVORAN_SANITIZE="$sanitize" \
    -DHALVORAN_WERROR=ON
cmake --build "$build" -j "$(nproc)"

stage "tests"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
stage "every test passed"
