// The audit's number index, call by call, as the main loop makes the calls: its steps of at
// most 1024 numbers (the daemon's step), the first one on a fresh index included, a look-up
// after a jump that starts it anew, a slot passing, and look-ups of random numbers as a flood of
// SYNs sends them. Period 1 with 1,000 keys is the largest index. The worst single call of each
// benchmark is reported in the counters: "max_ms" as the clock saw it, "max_cpu_ms" in CPU time
// of the thread, which a loaded machine's preemption leaves out.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "daemon/audit/number_index.h"

namespace {

using halvoran::NumberIndex;

constexpr std::uint64_t start_time = 1'700'000'000;
constexpr std::size_t step = 1024;

std::vector<halvoran::SeqMac> keys(std::int64_t count, std::uint64_t period) {
    std::vector<halvoran::SeqMac> macs;
    for (std::int64_t i = 0; i < count; ++i) {
        macs.emplace_back("a pre-shared key of ordinary length " + std::to_string(i), 22, period);
    }
    return macs;
}

double cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The longest single call, by the clock and in CPU time.
struct Longest {
    double ms = 0;
    double cpu_ms = 0;

    void report(benchmark::State& state) const {
        state.counters["max_ms"] = ms;
        state.counters["max_cpu_ms"] = cpu_ms;
    }
};

// Times `call` alone.
template <typename Call>
void timed(benchmark::State& state, Longest& longest, Call call) {
    const double cpu_begin = cpu_ms();
    const auto begin = std::chrono::steady_clock::now();
    call();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
    state.SetIterationTime(took.count() / 1000);
    longest.ms = std::max(longest.ms, took.count());
    longest.cpu_ms = std::max(longest.cpu_ms, cpu_ms() - cpu_begin);
}

// The first step on a fresh index: it takes its memory and computes `step` numbers.
void first_step(benchmark::State& state) {
    const auto period = static_cast<std::uint64_t>(state.range(0));
    const auto macs = keys(state.range(1), period);
    Longest longest;
    for (auto _ : state) {
        state.PauseTiming();
        NumberIndex index(macs, period, 1);
        state.ResumeTiming();
        timed(state, longest, [&] { benchmark::DoNotOptimize(index.grow(start_time, step)); });
    }
    longest.report(state);
}
BENCHMARK(first_step)->Args({1, 1000})->Args({1, 10})->Args({30, 1000})->UseManualTime();

// The steps after it, until the hour is complete (or as many as the benchmark runs).
void later_steps(benchmark::State& state) {
    const auto period = static_cast<std::uint64_t>(state.range(0));
    NumberIndex index(keys(state.range(1), period), period, 1);
    index.grow(start_time, step);
    Longest longest;
    for (auto _ : state) {
        timed(state, longest, [&] { benchmark::DoNotOptimize(index.grow(start_time, step)); });
    }
    longest.report(state);
}
BENCHMARK(later_steps)->Args({1, 1000})->Args({30, 1000})->UseManualTime()->Iterations(400);

// A look-up after the clock jumped back: the index starts anew and computes nothing.
void jump(benchmark::State& state) {
    const auto period = static_cast<std::uint64_t>(state.range(0));
    NumberIndex index(keys(state.range(1), period), period, 1);
    std::uint64_t now = start_time;
    index.grow(now, step);
    Longest longest;
    for (auto _ : state) {
        now -= period;
        timed(state, longest, [&] { benchmark::DoNotOptimize(index.find(0, now)); });
    }
    longest.report(state);
}
BENCHMARK(jump)->Args({1, 1000})->UseManualTime()->Iterations(50);

// A step one slot later on a complete index: one slot's numbers leave and one slot's come, per
// key.
void next_slot(benchmark::State& state) {
    const auto period = static_cast<std::uint64_t>(state.range(0));
    NumberIndex index(keys(state.range(1), period), period, 1);
    std::uint64_t now = start_time;
    while (index.grow(now, SIZE_MAX) != 0) {
    }
    Longest longest;
    for (auto _ : state) {
        now += period;
        timed(state, longest, [&] { benchmark::DoNotOptimize(index.grow(now, step)); });
    }
    longest.report(state);
}
BENCHMARK(next_slot)->Args({1, 10})->Args({30, 10})->Args({30, 1000})->UseManualTime();

// Random numbers, as a flood sends them, within one slot: almost all are found in no slot.
void flood_lookup(benchmark::State& state) {
    const auto period = static_cast<std::uint64_t>(state.range(0));
    NumberIndex index(keys(state.range(1), period), period, 1);
    std::mt19937 random(1);
    index.grow(start_time, SIZE_MAX);
    for (auto _ : state) {
        benchmark::DoNotOptimize(index.find(static_cast<std::uint32_t>(random()), start_time));
    }
}
BENCHMARK(flood_lookup)->Args({1, 1})->Args({1, 10})->Args({30, 1})->Args({30, 10});

}  // namespace

BENCHMARK_MAIN();
