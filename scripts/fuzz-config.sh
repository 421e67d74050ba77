#!/bin/sh
# Builds the configuration reader's fuzz target with clang and libFuzzer (with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs it for SECONDS (default 600), starting from the seed
# corpus in tests/fuzz/corpus. Inputs the fuzzer finds go to build/fuzz/corpus, crashes and
# slow inputs to build/fuzz/artifacts; copy the ones worth keeping into tests/fuzz/corpus,
# where the normal test run replays them.
# Usage: scripts/fuzz-config.sh [SECONDS]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-600}

if ! command -v clang++-14 >/dev/null || [ ! -e /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "fuzz-config.sh: clang-14 and libclang-rt-14-dev are missing; run as root to install them" >&2
        exit 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang-14 libclang-rt-14-dev
fi

out=build/fuzz
mkdir -p "$out/corpus" "$out/artifacts"
clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I. -o "$out/config_fuzzer" \
    tests/fuzz/config_fuzzer.cpp \
    daemon/config/yaml_tree.cpp daemon/config/scalar.cpp daemon/config/float_text.cpp \
    daemon/config/mapping.cpp daemon/config/validation.cpp daemon/config/config.cpp \
    daemon/config/address_prefix.cpp daemon/config/warnings.cpp \
    daemon/error.cpp common/os_error.cpp \
    $(pkg-config --libs yaml-0.1) -lfmt

# -timeout flags any input that takes more than a second; the seeds and the dictionary give
# the fuzzer the file's words and YAML's syntax to start from.
"$out/config_fuzzer" "$out/corpus" tests/fuzz/corpus \
    -dict=tests/fuzz/config.dict -max_total_time="$seconds" -timeout=1 -max_len=8192 \
    -artifact_prefix="$out/artifacts/" -print_final_stats=1
