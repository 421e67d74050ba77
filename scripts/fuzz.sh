#!/bin/sh
# Builds a fuzz target with clang and libFuzzer (with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for SECONDS (default 600), starting from its seed
# corpus: `config`, the configuration reader, from tests/fuzz/corpus; `nflog`, the reader of the
# kernel's NFLOG messages and the SYNs in them, from tests/fuzz/nflog_corpus. Inputs the fuzzer
# finds go to build/fuzz/TARGET/corpus, crashes and slow inputs to build/fuzz/TARGET/artifacts;
# copy the ones worth keeping into the seed corpus, where the normal test run replays them.
# Usage: scripts/fuzz.sh config|nflog [SECONDS]
set -eu
cd "$(dirname "$0")/.."
target=${1:-}
seconds=${2:-600}

case "$target" in
    config)
        sources="tests/fuzz/config_fuzzer.cpp daemon/config/yaml_tree.cpp daemon/config/scalar.cpp
            daemon/config/float_text.cpp daemon/config/mapping.cpp daemon/config/validation.cpp
            daemon/config/config.cpp daemon/config/address_prefix.cpp daemon/config/warnings.cpp
            daemon/config/iso_time.cpp daemon/config/bounds.cpp daemon/config/policy.cpp
            common/local_time.cpp
            daemon/error.cpp common/os_error.cpp"
        libs="$(pkg-config --libs yaml-0.1) -lfmt"
        seeds=tests/fuzz/corpus
        # The dictionary gives the fuzzer the file's words and YAML's syntax to start from.
        options="-dict=tests/fuzz/config.dict -max_len=8192"
        ;;
    nflog)
        sources="tests/fuzz/nflog_fuzzer.cpp daemon/audit/nflog_packet.cpp"
        libs=$(pkg-config --libs libmnl)
        seeds=tests/fuzz/nflog_corpus
        options="-max_len=4096"
        ;;
    *)
        echo "usage: scripts/fuzz.sh config|nflog [SECONDS]" >&2
        exit 2
        ;;
esac

if ! command -v clang++-14 >/dev/null || [ ! -e /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "fuzz.sh: clang-14 and libclang-rt-14-dev are missing; run as root to install them" >&2
        exit 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang-14 libclang-rt-14-dev
fi

out=build/fuzz/$target
mkdir -p "$out/corpus" "$out/artifacts"
# shellcheck disable=SC2086
clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I. -o "$out/fuzzer" $sources $libs

# -timeout flags any input that takes more than a second.
# shellcheck disable=SC2086
"$out/fuzzer" "$out/corpus" "$seeds" $options -max_total_time="$seconds" -timeout=1 \
    -artifact_prefix="$out/artifacts/" -print_final_stats=1
