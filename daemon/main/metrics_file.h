// The daemon's metrics, in the text format of Prometheus, in the file that the setting
// `metrics_file` names: node_exporter's textfile collector reads it from its folder (Debian's
// prometheus-node-exporter: /var/lib/prometheus/node-exporter, files named *.prom).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "daemon/audit/knock_counts.h"
#include "daemon/config/config.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// What the daemon did since it started, besides what its audit records count.
struct DaemonActivity {
    std::uint64_t restores = 0;     // of its table, after another process changed it
    std::uint64_t clock_steps = 0;  // of the wall clock
    // From a slot's start until its numbers were in the kernel, in seconds, the last time that
    // numbers were published; none before.
    std::optional<double> publish_lag;
    // The sources that the guessing budgets block now, as the kernel reported each block.
    std::size_t blocked_sources = 0;
    // The table's named counters, as the kernel counts them.
    std::map<std::string, CounterValues> counters{};
};

// halvoran_knocks_total{port,key,result} (the audited ports' connection attempts, key "" for
// those that no key's number explains; refused ones only where they are recorded),
// halvoran_table_restores_total, halvoran_clock_steps_total, halvoran_publish_lag_seconds,
// halvoran_key_last_admitted_timestamp_seconds{port,key}, for the keys of every port that have
// an end, halvoran_key_not_after_timestamp_seconds{port,key}, and of the guessing budgets
// halvoran_guess_blocked_sources and, from the kernel's counters of each port with a budget,
// halvoran_guess_wrong_syns_total{port}, and of each budget, labelled with its lowest port,
// halvoran_guess_blocked_syns_total{budget}, halvoran_guess_blocks_total{budget} and
// halvoran_guess_untracked_syns_total{budget}; each with HELP and TYPE.
std::string metrics_text(const Knocks& knocks, const Config& config,
                         const DaemonActivity& activity);

class MetricsFile {
  public:
    // Written at most this often: the collector reads it when Prometheus scrapes, every 15 s or
    // more by default.
    static constexpr std::chrono::seconds interval{10};

    explicit MetricsFile(std::string path) : path_(std::move(path)) {}
    MetricsFile(const MetricsFile&) = delete;
    MetricsFile& operator=(const MetricsFile&) = delete;
    // Removes the file: its counts would go stale.
    ~MetricsFile();

    const std::string& path() const { return path_; }

    // Whether update() would write at `now`: the caller gathers what the file shows then.
    bool due(std::chrono::steady_clock::time_point now) const {
        return !tried_ || now - *tried_ >= interval;
    }

    // Replaces the file with the metrics when `interval` has passed since the last write, at
    // once the first time. A failure is logged once, until a write succeeds again.
    void update(std::chrono::steady_clock::time_point now, const Knocks& knocks,
                const Config& config, const DaemonActivity& activity);

  private:
    std::string path_;
    std::optional<std::chrono::steady_clock::time_point> tried_;  // the last write
    bool written_ = false;                                        // the file is the daemon's
    bool failing_ = false;
};

}  // namespace halvoran
