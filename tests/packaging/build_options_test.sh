#!/bin/sh
# Configures the source tree as the package build does, with BUILD_TESTING and
# HALVORAN_BENCHMARKS off, and checks that the build then compiles the two programs and no test
# or benchmark.
#
# usage: build_options_test.sh SOURCE SCRATCH GENERATOR
set -eu
source=$1
scratch=$2
generator=$3

fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$scratch"
trap 'rm -rf "$scratch"' EXIT
cmake -S "$source" -B "$scratch" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF -DHALVORAN_BENCHMARKS=OFF >"$scratch.log" 2>&1 ||
    { cat "$scratch.log"; rm -f "$scratch.log"; fail "configure"; }
rm -f "$scratch.log"

targets=$(cmake --build "$scratch" --target help)
for program in halvoran-nftables halvoran-knock; do
    echo "$targets" | grep -Eq "(^| |/)$program(\$|:| )" || fail "no target $program:
$targets"
done
if echo "$targets" | grep -Eiq 'test|bench|gtest|gmock|fuzz'; then
    fail "tests or benchmarks are built:
$(echo "$targets" | grep -Ei 'test|bench|gtest|gmock|fuzz')"
fi
tests=$(ctest --test-dir "$scratch" -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 0 ] || fail "$tests tests registered"
echo "without tests and benchmarks: the two programs and nothing else to compile"
