// One publishing pass of the daemon (the numbers due at a slot boundary, computed and added in
// one transaction) and the table made anew (one transaction, then read back as JSON), each
// against the bare libnftables call that runs the same text, and the reading back alone, for
// tables of several shapes; and the check for other processes' changes that runs every second.
// Runs in a network namespace of its own.
#include <benchmark/benchmark.h>
#include <nftables/libnftables.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "daemon/config/bounds.h"
#include "daemon/main/apply.h"
#include "daemon/main/publisher.h"
#include "daemon/nftables/layout.h"
#include "daemon/nftables/port_chain.h"
#include "daemon/nftables/sets.h"
#include "daemon/nftables/table.h"
#include "daemon/nftables/table_plan.h"
#include "daemon/nftables/table_watch.h"

namespace halvoran {
namespace {

constexpr std::uint16_t first_port = 10000;
constexpr std::uint64_t now = 1'700'000'010;  // a slot boundary for period 30

struct Shape {
    std::int64_t ports;
    std::int64_t keys;
    std::uint32_t connections = 1;  // numbers per key and slot
};

// A configuration of `shape`, applied to the kernel once per shape; the benchmarks of one shape
// share it.
struct Table {
    Protection protection;
    WantedTable wanted;        // what the daemon makes of it at `now`
    std::string numbers_text;  // the next slot's numbers as one libnftables buffer
    std::string table_text;    // the table made anew as one libnftables buffer
};

// The table as the daemon wants it for the configuration's ports at `now`.
WantedTable wanted_of(const Protection& protection) {
    Publisher publisher = protection.publisher;
    WantedTable wanted;
    for (const auto& [port, authenticators] : publisher.authenticators()) {
        const PortTiming timing = protection.config.timing(port);
        wanted.open.push_back(
            {port, Policy::Drop, used_timeout(timing),
             port_set_elements(timing, authenticators.keys.size(), authenticators.connections),
             publisher.live(port, now)});
    }
    return wanted;
}

Table* table_of(benchmark::State& state, Shape shape) {
    static std::optional<std::pair<std::tuple<std::int64_t, std::int64_t, std::uint32_t>, Table>>
        current;
    const std::tuple key{shape.ports, shape.keys, shape.connections};
    if (current && current->first == key) return &current->second;
    current.reset();
    NftContext nft;
    (void)teardown_table(nft);

    Config config;
    for (std::int64_t p = 0; p < shape.ports; ++p) {
        std::vector<std::string> keys;
        for (std::int64_t k = 0; k < shape.keys; ++k) {
            keys.push_back(fmt::format("key-{}-{}", p, k));
        }
        PortConfig port{Psk{keys}, 30, 10, {}, {}};
        port.connections = shape.connections;
        config.ports[static_cast<std::uint16_t>(first_port + p)] = port;
    }
    Table table;
    if (auto applied = apply_config(nft, table.protection, config, true, now); !applied) {
        state.SkipWithError(applied.error().text().c_str());
        return nullptr;
    }
    Publisher fresh(config, authenticators_for(config));
    const auto due = fresh.due(now + 30);
    table.numbers_text =
        fmt::format("add element {} {} {}\n", halvoran::table, valid_set, element_list(due));
    table.wanted = wanted_of(table.protection);
    table.table_text = plan_table(table.wanted, {}, true).batch;
    current.emplace(key, std::move(table));
    return &current->second;
}

// libnftables on its own, with one context for every call as the daemon keeps one for its life.
class BareContext {
  public:
    BareContext() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
        nft_ctx_buffer_output(ctx_.get());
        nft_ctx_buffer_error(ctx_.get());
    }
    bool run(const std::string& text) {
        return nft_run_cmd_from_buffer(ctx_.get(), text.c_str()) == 0;
    }

  private:
    struct Free {
        void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
    };
    std::unique_ptr<nft_ctx, Free> ctx_;
};

// What the main loop does at a slot boundary. The numbers are the same in every iteration, so
// the sets do not grow.
void daemon_pass(benchmark::State& state, Shape shape) {
    Table* table = table_of(state, shape);
    if (!table) return;
    const Protection& p = table->protection;
    NftContext nft;
    for (auto _ : state) {
        // A publisher that has not published the slot yet, as the main loop's at its start.
        state.PauseTiming();
        Publisher publisher(p.config, p.publisher.authenticators());
        state.ResumeTiming();
        const auto due = publisher.due(now + 30);
        if (const auto failures = publish_numbers(nft, due); !failures.empty()) {
            state.SkipWithError(failures[0].error.text().c_str());
            break;
        }
    }
}

void bare_pass(benchmark::State& state, Shape shape) {
    Table* table = table_of(state, shape);
    if (!table) return;
    BareContext nft;
    for (auto _ : state) {
        if (!nft.run(table->numbers_text)) {
            state.SkipWithError("libnftables refused the numbers");
            break;
        }
    }
}

// What a start, a reload or a restore does: the table replaced in one transaction and read back.
void daemon_make(benchmark::State& state, Shape shape) {
    Table* table = table_of(state, shape);
    if (!table) return;
    NftContext nft;
    for (auto _ : state) {
        if (auto made = make_table(nft, table->wanted, {}, true); !made) {
            state.SkipWithError(made.error().text().c_str());
            break;
        }
    }
}

// The same transaction, neither planned nor read back.
void bare_make(benchmark::State& state, Shape shape) {
    Table* table = table_of(state, shape);
    if (!table) return;
    BareContext nft;
    for (auto _ : state) {
        if (!nft.run(table->table_text)) {
            state.SkipWithError("libnftables refused the table");
            break;
        }
    }
}

// The reading back on its own: the listing of the table as JSON, and reading it.
void daemon_read(benchmark::State& state, Shape shape) {
    Table* table = table_of(state, shape);
    if (!table) return;
    NftContext nft;
    for (auto _ : state) {
        if (auto read = read_table(nft); !read || !read->exists) {
            state.SkipWithError(read ? "no table" : read.error().text().c_str());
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
    for (auto _ : state) {
        watch->read(changes);
        benchmark::DoNotOptimize(changes);
    }
    if (!changes.empty()) state.SkipWithError("another process changed the table");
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
    for (const Shape shape : {Shape{1, 1}, Shape{1, 1000}, Shape{100, 10}, Shape{100, 1, 64},
                              Shape{500, 1}, Shape{5000, 1}}) {
        std::string name = fmt::format("{}x{}", shape.ports, shape.keys);
        if (shape.connections > 1) name += fmt::format("x{}", shape.connections);
        // Alternating, so that each ratio compares runs next to each other in time.
        for (int round = 0; round < 3; ++round) {
            using Run = void (*)(benchmark::State&, Shape);
            for (const auto& [kind, run] :
                 {std::pair<std::string, Run>{"daemon_pass/", halvoran::daemon_pass},
                  {"bare_pass/", halvoran::bare_pass},
                  {"daemon_make/", halvoran::daemon_make},
                  {"bare_make/", halvoran::bare_make},
                  {"daemon_read/", halvoran::daemon_read}}) {
                benchmark::RegisterBenchmark((kind + name).c_str(), run, shape)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
