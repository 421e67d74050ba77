// The audit's number index: building it for the hour around now, following time slot by slot,
// and looking up numbers as a flood of SYNs with random sequence numbers would.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "daemon/audit/number_index.h"

namespace {

constexpr std::uint64_t start_time = 1'700'000'000;

std::vector<halvoran::SeqMac> keys(std::int64_t count, std::uint64_t period) {
    std::vector<halvoran::SeqMac> macs;
    for (std::int64_t i = 0; i < count; ++i) {
        macs.emplace_back("a pre-shared key of ordinary length " + std::to_string(i), 22, period);
    }
    return macs;
}

// The first look-up computes every key's numbers for the slots within an hour.
void build(benchmark::State& state) {
    const auto period = static_cast<std::uint64_t>(state.range(0));
    const auto macs = keys(state.range(1), period);
    for (auto _ : state) {
        halvoran::NumberIndex index(macs, period);
        benchmark::DoNotOptimize(index.find(0, start_time));
    }
}
BENCHMARK(build)->Args({1, 1})->Args({1, 10})->Args({30, 1})->Args({30, 10})->Unit(
    benchmark::kMillisecond);

// A look-up one slot later: one slot's numbers leave and one slot's come, per key.
void next_slot(benchmark::State& state) {
    const auto period = static_cast<std::uint64_t>(state.range(0));
    halvoran::NumberIndex index(keys(state.range(1), period), period);
    std::uint64_t now = start_time;
    benchmark::DoNotOptimize(index.find(0, now));
    for (auto _ : state) {
        now += period;
        benchmark::DoNotOptimize(index.find(0, now));
    }
}
BENCHMARK(next_slot)->Args({1, 1})->Args({1, 10})->Args({30, 1})->Args({30, 10});

// Random numbers, as a flood sends them, within one slot: almost all are found in no slot.
void flood_lookup(benchmark::State& state) {
    const auto period = static_cast<std::uint64_t>(state.range(0));
    halvoran::NumberIndex index(keys(state.range(1), period), period);
    std::mt19937 random(1);
    benchmark::DoNotOptimize(index.find(0, start_time));
    for (auto _ : state) {
        benchmark::DoNotOptimize(index.find(static_cast<std::uint32_t>(random()), start_time));
    }
}
BENCHMARK(flood_lookup)->Args({1, 1})->Args({1, 10})->Args({30, 1})->Args({30, 10});

}  // namespace

BENCHMARK_MAIN();
