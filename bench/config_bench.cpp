// How reading a configuration text grows with its size, for the shapes an input can take: many
// ports, long lists of skipped values, aliases of one shared entry, long scalars, alias
// expansions that hit the limit, and named keys with dates; and how validating grows with the
// ports. Each family reports its fitted complexity (expected O(N)).
#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include "daemon/config/mapping.h"
#include "daemon/config/validation.h"

namespace {

using Generator = std::function<std::string(int)>;

void read_text(benchmark::State& state, const Generator& generate) {
    const std::string text = generate(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(halvoran::parse_config(text));
    state.SetComplexityN(static_cast<std::int64_t>(text.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

std::string many_ports(int n) {
    std::string text = "ports:\n";
    for (int i = 0; i < n; ++i) {
        text += "  " + std::to_string(i % 65536) + ": {psk: [\"key-" + std::to_string(i) +
                "\", other], period: 0x1e, reject: true}\n";
    }
    return text;
}

std::string skipped_list(int n) {
    std::string text = "ports: {}\nunknown: [";
    for (int i = 0; i < n; ++i) text += "{a: [1, 2.5, \"x\"]}, ";
    return text + "~]\n";
}

std::string shared_entry(int n) {
    std::string text = "base: &base {psk: [\"a-key\", \"b-key\"], period: 60}\nports:\n";
    for (int i = 0; i < n; ++i) text += "  " + std::to_string(i % 65536) + ": *base\n";
    return text;
}

std::string long_scalars(int n) {
    return "ports: {22: {psk: \"" + std::string(static_cast<std::size_t>(n) * 32, 'k') +
           "\"}}\nx: " + std::string(static_cast<std::size_t>(n) * 32, '1') + "\n";
}

// Key mappings with names and dates, as a port with many client groups writes them.
std::string named_keys(int n) {
    std::string text = "ports:\n  22:\n    psk:\n";
    for (int i = 0; i < n; ++i) {
        text += "      - {name: client-" + std::to_string(i) + ", psk: \"key-" + std::to_string(i) +
                "-of-the-benchmark\", not_before: 2027-01-01, not_after: "
                "\"2027-12-31T18:00:00+01:00\"}\n";
    }
    return text;
}

// Each anchor doubles the one before; the expansion limit stops the document.
std::string doubling_aliases(int n) {
    std::string text = "a0: &a0 [" + std::string(static_cast<std::size_t>(n), 'x') + "]\n";
    for (int i = 1; i < 64; ++i) {
        const std::string previous = "*a" + std::to_string(i - 1);
        text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + previous + ", " +
                previous + "]\n";
    }
    return text + "ports: {}\n";
}

BENCHMARK_CAPTURE(read_text, many_ports, Generator(many_ports))
    ->RangeMultiplier(4)
    ->Range(256, 65536)
    ->Complexity();
BENCHMARK_CAPTURE(read_text, skipped_list, Generator(skipped_list))
    ->RangeMultiplier(4)
    ->Range(256, 65536)
    ->Complexity();
BENCHMARK_CAPTURE(read_text, shared_entry, Generator(shared_entry))
    ->RangeMultiplier(4)
    ->Range(256, 65536)
    ->Complexity();
BENCHMARK_CAPTURE(read_text, long_scalars, Generator(long_scalars))
    ->RangeMultiplier(4)
    ->Range(256, 65536)
    ->Complexity();
BENCHMARK_CAPTURE(read_text, named_keys, Generator(named_keys))
    ->RangeMultiplier(4)
    ->Range(256, 65536)
    ->Complexity();
BENCHMARK_CAPTURE(read_text, doubling_aliases, Generator(doubling_aliases))
    ->RangeMultiplier(4)
    ->Range(256, 65536)
    ->Complexity();

// Validating many ports that share global's keys, bounds included (expected O(N)).
void validate_ports(benchmark::State& state) {
    std::string text = "global: {psk: [";
    for (int k = 0; k < 10; ++k) text += "{name: k" + std::to_string(k) + ", psk: key}, ";
    text += "], audit: admitted}\nports:\n";
    for (std::int64_t port = 0; port < state.range(0); ++port) {
        text += "  " + std::to_string(port) + ": {}\n";
    }
    const auto config = halvoran::parse_config(text);
    if (!config) {
        state.SkipWithError(config.error().message.c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(halvoran::validate(*config));
    state.SetComplexityN(state.range(0));
}

BENCHMARK(validate_ports)->RangeMultiplier(4)->Range(64, 65536)->Complexity();

}  // namespace

BENCHMARK_MAIN();
