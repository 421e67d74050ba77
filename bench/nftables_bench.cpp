// One publishing pass of the daemon (the numbers due at a slot boundary, computed and added in
// one transaction) against the bare libnftables call that adds the same numbers, for tables of
// several shapes; and the check for other processes' changes that runs every second. Runs in a
// network namespace of its own.
#include <benchmark/benchmark.h>
#include <nftables/libnftables.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "daemon/main/apply.h"
#include "daemon/main/publish.h"
#include "daemon/nftables/sets.h"
#include "daemon/nftables/table.h"
#include "daemon/nftables/table_watch.h"

namespace halvoran {
namespace {

constexpr std::uint16_t first_port = 10000;
constexpr std::uint64_t now = 1'700'000'010;  // a slot boundary for period 30

struct Shape {
    std::int64_t ports;
    std::int64_t keys;
};

// A configuration of `shape`, applied to the kernel once per shape; the benchmarks of one
// shape share it.
struct Table {
    Protection protection;
    std::string numbers_text;  // the pass's numbers as one libnftables buffer
};

Table* table_of(benchmark::State& state, Shape shape) {
    static std::optional<std::pair<std::pair<std::int64_t, std::int64_t>, Table>> current;
    const std::pair key{shape.ports, shape.keys};
    if (current && current->first == key) return &current->second;
    current.reset();
    NftContext nft;
    (void)teardown_table(nft);

    Config config;
    for (std::int64_t p = 0; p < shape.ports; ++p) {
        std::vector<std::string> keys;
        for (std::int64_t k = 0; k < shape.keys; ++k)
            keys.push_back(fmt::format("key-{}-{}", p, k));
        config.ports[static_cast<std::uint16_t>(first_port + p)] = {Psk{keys}, 30, 10, {}, {}};
    }
    Table table;
    if (auto applied = apply_config(nft, table.protection, config, true, now); !applied) {
        state.SkipWithError(applied.error().text().c_str());
        return nullptr;
    }
    PublishedSlots none;
    for (const auto& port : due_numbers(config, table.protection.authenticators, now + 30, none)) {
        table.numbers_text += fmt::format("add element inet halvoran {} {}\n",
                                          valid_set_name(port.port), element_list(port.numbers));
    }
    current.emplace(key, std::move(table));
    return &current->second;
}

// What the main loop does at a slot boundary. The numbers are the same in every iteration, so
// the sets do not grow.
void daemon_pass(benchmark::State& state, Shape shape) {
    Table* table = table_of(state, shape);
    if (!table) return;
    Protection& p = table->protection;
    for (auto _ : state) {
        PublishedSlots published;
        for (const auto& [port, macs] : p.authenticators) published[port].newest = now;
        const auto due = due_numbers(p.config, p.authenticators, now + 30, published);
        NftContext nft;
        if (const auto failures = publish_numbers(nft, due); !failures.empty()) {
            state.SkipWithError(failures[0].error.text().c_str());
            break;
        }
    }
}

// libnftables alone, given the finished text.
void bare_batch(benchmark::State& state, Shape shape) {
    Table* table = table_of(state, shape);
    if (!table) return;
    for (auto _ : state) {
        nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
        nft_ctx_buffer_output(ctx);
        nft_ctx_buffer_error(ctx);
        const int rc = nft_run_cmd_from_buffer(ctx, table->numbers_text.c_str());
        nft_ctx_free(ctx);
        if (rc != 0) {
            state.SkipWithError("libnftables refused the numbers");
            break;
        }
    }
}

// What the main loop pays each second while nobody touches the ruleset: reading the kernel's
// notifications finds none.
void idle_check(benchmark::State& state) {
    auto watch = TableWatch::open();
    if (!watch) return state.SkipWithError(watch.error().text().c_str());
    ForeignChanges changes;
    for (auto _ : state) benchmark::DoNotOptimize(watch->foreign_changes(changes));
}

}  // namespace
}  // namespace halvoran

int main(int argc, char** argv) {
    // The benchmark changes a ruleset: never the machine's own.
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET), run as root");
        return 1;
    }
    if (std::system("[ \"$(ip -o link show | wc -l)\" = 1 ]") != 0) {
        std::fputs("the new network namespace holds more than its loopback device\n", stderr);
        return 1;
    }
    benchmark::RegisterBenchmark("idle_check", halvoran::idle_check)->Unit(benchmark::kMicrosecond);
    using halvoran::Shape;
    for (const Shape shape :
         {Shape{1, 1}, Shape{1, 1000}, Shape{100, 10}, Shape{500, 1}, Shape{5000, 1}}) {
        const std::string name = fmt::format("{}x{}", shape.ports, shape.keys);
        // Alternating, so that each ratio compares runs next to each other in time.
        for (int round = 0; round < 3; ++round) {
            benchmark::RegisterBenchmark(("daemon_pass/" + name).c_str(), halvoran::daemon_pass,
                                         shape)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("bare_batch/" + name).c_str(), halvoran::bare_batch,
                                         shape)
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
