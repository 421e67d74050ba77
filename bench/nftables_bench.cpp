// Publishing sequence numbers: one add_sequence_with_timeout per number (a fresh libnftables
// context and command each time, as the main loop does) against the same numbers in one batch
// text, with 1, 100 and 1,000 protected ports in the table. Runs in a network namespace of its
// own.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "daemon/nftables/context.h"
#include "daemon/nftables/port_chain.h"
#include "daemon/nftables/sets.h"

namespace halvoran {
namespace {

constexpr std::uint16_t first_port = 10000;
constexpr std::uint64_t timeout = 600;
constexpr std::uint64_t set_size = 1000;
// Numbers added between two flushes of the valid set, and in each batch text. libnftables
// fetches every set's elements for some commands (a chain listing among them), so a set that
// kept growing over a run would measure itself rather than the addition.
constexpr std::int64_t numbers_per_round = 100;

bool flush_valid_set(benchmark::State& state) {
    NftContext nft;
    const auto flushed = run(nft, fmt::format("flush set inet halvoran valid_seq_{}", first_port));
    if (!flushed) state.SkipWithError(flushed.error().text().c_str());
    return flushed.has_value();
}

// Grows the table to `ports` protected ports; the benchmarks run in order of growing tables.
bool table_with_ports(benchmark::State& state, std::int64_t ports) {
    static std::int64_t present = 0;
    if (present > 0 && !flush_valid_set(state)) return false;
    for (; present < ports; ++present) {
        const auto port = static_cast<std::uint16_t>(first_port + present);
        if (auto ensured = ensure_port_rules(port, timeout, Policy::Drop, set_size); !ensured) {
            state.SkipWithError(ensured.error().text().c_str());
            return false;
        }
    }
    return true;
}

std::uint32_t next_seq() {
    static std::uint32_t seq = 1;
    return seq++;
}

benchmark::Counter time_per_number(std::int64_t numbers_per_iteration) {
    return benchmark::Counter(
        static_cast<double>(numbers_per_iteration),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void one_number_per_call(benchmark::State& state) {
    if (!table_with_ports(state, state.range(0))) return;
    std::int64_t in_set = 0;
    for (auto _ : state) {
        if (in_set == numbers_per_round) {
            state.PauseTiming();
            if (!flush_valid_set(state)) break;
            in_set = 0;
            state.ResumeTiming();
        }
        if (auto added = add_sequence_with_timeout(next_seq(), first_port, timeout); !added) {
            state.SkipWithError(added.error().text().c_str());
            break;
        }
        ++in_set;
    }
    state.counters["per_number"] = time_per_number(1);
}

void numbers_in_one_batch(benchmark::State& state) {
    if (!table_with_ports(state, state.range(0))) return;
    for (auto _ : state) {
        state.PauseTiming();
        if (!flush_valid_set(state)) break;
        std::string text;
        for (std::int64_t i = 0; i < numbers_per_round; ++i) {
            text += fmt::format("add element inet halvoran valid_seq_{} {{ {} timeout {}s }}\n",
                                first_port, next_seq(), timeout);
        }
        state.ResumeTiming();
        NftContext nft;
        if (auto added = run(nft, text); !added) {
            state.SkipWithError(added.error().text().c_str());
            break;
        }
    }
    state.counters["per_number"] = time_per_number(numbers_per_round);
}

}  // namespace
}  // namespace halvoran

int main(int argc, char** argv) {
    // The benchmark changes a ruleset: never the machine's own.
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET), run as root");
        return 1;
    }
    for (const std::int64_t ports : {1, 100, 1000}) {
        using Function = void (*)(benchmark::State&);
        for (const auto& [name, function] :
             {std::pair<const char*, Function>{"one_number_per_call",
                                               halvoran::one_number_per_call},
              std::pair<const char*, Function>{"numbers_in_one_batch",
                                               halvoran::numbers_in_one_batch}}) {
            benchmark::RegisterBenchmark(name, function)
                ->Arg(ports)
                ->ArgName("ports")
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
