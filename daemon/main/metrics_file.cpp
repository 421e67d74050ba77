/*
 * Renders the daemon's metrics as one text and puts it in a file, at most once per interval.
 * MetricsFile::update() paces the writes and hands the text from metrics_text() to replace_file();
 * the destructor removes the file. The text is built only from the knocks, configuration and
 * activity passed in. Each family's HELP and TYPE lines come first and its samples follow before
 * the next family begins, which is why the same ports are walked several times.
 */
#include "daemon/main/metrics_file.h"

#include <unistd.h>

#include <set>
#include <utility>

#include <fmt/format.h>

#include "daemon/core/logging.h"
#include "daemon/main/replace_file.h"
#include "daemon/nftables/layout.h"

namespace halvoran {
namespace {

constexpr std::string_view purpose = "write the metrics";

// A label's value between double quotes, as the format escapes it.
std::string label(std::string_view value) {
    // Each character of the value is looked at once, so the backslashes added here are not escaped
    // again: a"b becomes "a\"b". The surrounding quotes are part of the result.
    std::string escaped;
    for (const char c : value) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return '"' + escaped + '"';
}

// Starts a metric family; its samples must follow before the next call. The help text goes in
// unescaped, so it must hold no newline or backslash.
void family(std::string& text, std::string_view name, std::string_view type,
            std::string_view help) {
    text += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// For port 22, a key named ops and counts of 3 admitted and 1 refused, this appends a sample with
// port="22",key="ops",result="admitted" and the value 3, then one with result="refused" and 1 if
// refused is true. The key has no quotes in the format string because label() adds them.
void knocks_of(std::string& text, std::uint16_t port, std::string_view key,
               const KnockCounts& counts, bool refused) {
    text += fmt::format("halvoran_knocks_total{{port=\"{}\",key={},result=\"admitted\"}} {}\n",
                        port, label(key), counts.admitted);
    if (refused) {
        text += fmt::format("halvoran_knocks_total{{port=\"{}\",key={},result=\"refused\"}} {}\n",
                            port, label(key), counts.refused);
    }
}

// A counter that the last reading lacks counts as 0, so its series stays in the text.
std::uint64_t packets(const DaemonActivity& activity, const std::string& counter) {
    const auto found = activity.counters.find(counter);
    return found == activity.counters.end() ? 0 : found->second.packets;
}

// What the guessing budgets do, from the kernel's counters: each port's wrong numbers, and each
// budget's blocks, named after its lowest port as its sets are.
void guess_metrics(std::string& text, const Config& config, const DaemonActivity& activity) {
    family(text, "halvoran_guess_blocked_sources", "gauge",
           "Sources (IPv4 addresses, IPv6 /64s) that the guessing budgets block now.");
    text += fmt::format("halvoran_guess_blocked_sources {}\n", activity.blocked_sources);
    family(text, "halvoran_guess_wrong_syns_total", "counter",
           "SYNs with a wrong or used number to a port with a guessing budget, from any source.");
    // Holds the lowest port of each distinct budget. It is filled while the samples per port are
    // written and read again below for the samples per budget.
    std::set<std::uint16_t> budgets;
    for (const auto& [port, entry] : config.ports) {
        const auto limit = config.guess_limit(port);
        if (!limit) continue;
        // The ports come in ascending order: the first with a budget names it.
        bool named = false;
        // Ports whose limits compare equal share a budget. If 22 and 443 have equal limits and 80
        // another, 22 and 80 are inserted, and 443 finds 22 and is left out.
        for (const std::uint16_t other : budgets) {
            named = named || config.guess_limit(other) == limit;
        }
        if (!named) budgets.insert(port);
        // Replayed and refused SYNs have a counter each, and the metric is their sum: 2 replayed
        // and 5 refused give 7. Unlike the families below, this one has a sample for each port
        // with a limit, also where ports share a budget.
        text += fmt::format("halvoran_guess_wrong_syns_total{{port=\"{}\"}} {}\n", port,
                            packets(activity, counter_name(port, Counted::Replayed)) +
                                packets(activity, counter_name(port, Counted::Refused)));
    }
    const struct {
        std::string_view name;
        BudgetCount count;
        std::string_view help;
    } families[] = {
        {"halvoran_guess_blocked_syns_total", BudgetCount::Blocked,
         "Packets refused because their source is blocked for going over its guessing budget, by "
         "budget (named after its lowest port)."},
        {"halvoran_guess_blocks_total", BudgetCount::Blocks,
         "Sources blocked for going over their guessing budget, by budget (named after its lowest "
         "port)."},
        {"halvoran_guess_untracked_syns_total", BudgetCount::Untracked,
         "SYNs refused before their number was looked at because the guessing budget had no room "
         "to count their source (a flood from very many sources), by budget (named after its "
         "lowest port)."},
    };
    // The kernel's counters for these exist per budget, so the port in counter_name() must be the
    // budget's lowest; another port of the same budget would read as 0.
    for (const auto& metric : families) {
        family(text, metric.name, "counter", metric.help);
        for (const std::uint16_t budget : budgets) {
            text += fmt::format("{}{{budget=\"{}\"}} {}\n", metric.name, budget,
                                packets(activity, counter_name(budget, metric.count)));
        }
    }
}

}  // namespace

std::string metrics_text(const Knocks& knocks, const Config& config,
                         const DaemonActivity& activity) {
    std::string text;
    family(text, "halvoran_knocks_total", "counter",
           "Connection attempts to an audited port since the daemon started, as its audit records "
           "count them (retransmissions included), by the key whose number they carried (\"\" for "
           "none) and result; refused ones only on ports with audit all.");
    for (const auto& [port, port_knocks] : knocks) {
        // Without audit all, refused attempts are not in the counts, so the refused series is left
        // out rather than shown as 0.
        const bool refused = port_knocks.audit == Audit::All;
        for (const KeyKnocks& key : port_knocks.keys) {
            knocks_of(text, port, key.key.name, key.counts, refused);
        }
        // Admitted attempts without a key's number are rare; the series appears with the first.
        if (refused || port_knocks.no_key.admitted > 0) {
            knocks_of(text, port, "", port_knocks.no_key, refused);
        }
    }
    family(text, "halvoran_table_restores_total", "counter",
           "Restores of the daemon's table after another process changed it.");
    text += fmt::format("halvoran_table_restores_total {}\n", activity.restores);
    family(text, "halvoran_clock_steps_total", "counter",
           "Steps of the wall clock that the daemon noticed.");
    text += fmt::format("halvoran_clock_steps_total {}\n", activity.clock_steps);
    family(text, "halvoran_publish_lag_seconds", "gauge",
           "Seconds from the start of a time slot until its numbers were in the kernel, the last "
           "time that numbers were published.");
    // Until numbers have been published there is no lag to tell: the family then has its heading
    // and no sample, as a 0 would read as a perfect publish.
    if (activity.publish_lag) {
        text += fmt::format("halvoran_publish_lag_seconds {}\n", *activity.publish_lag);
    }
    family(text, "halvoran_key_last_admitted_timestamp_seconds", "gauge",
           "When an audited port last admitted a connection with the key, in Unix seconds.");
    // A second walk over the knocks, as these samples may not stand among those of
    // halvoran_knocks_total. A key that has admitted nobody yet gets no sample.
    for (const auto& [port, port_knocks] : knocks) {
        for (const KeyKnocks& key : port_knocks.keys) {
            if (!key.counts.last_admitted) continue;
            text += fmt::format(
                "halvoran_key_last_admitted_timestamp_seconds{{port=\"{}\",key={}}} {}\n", port,
                label(key.key.name), *key.counts.last_admitted);
        }
    }
    family(text, "halvoran_key_not_after_timestamp_seconds", "gauge",
           "The key's not_after: no slot that starts later opens the port with it, in Unix "
           "seconds.");
    // Taken from the configuration and not from the knocks, so keys of ports without audit records
    // are here too. A key without an end date has no sample.
    for (const auto& [port, entry] : config.ports) {
        for (const Key& key : config.keys(port)) {
            if (!key.not_after) continue;
            text +=
                fmt::format("halvoran_key_not_after_timestamp_seconds{{port=\"{}\",key={}}} {}\n",
                            port, label(key.name), *key.not_after);
        }
    }
    guess_metrics(text, config, activity);
    return text;
}

// Only a file that update() has written is removed, so one that was at the path before stays if no
// write succeeded. MainLoop also relies on this when a reload changes the path: resetting the
// object takes the old file away.
MetricsFile::~MetricsFile() {
    if (written_) unlink(path_.c_str());
}

void MetricsFile::update(std::chrono::steady_clock::time_point now, const Knocks& knocks,
                         const Config& config, const DaemonActivity& activity) {
    // The first call has no earlier try and writes at once.
    if (tried_ && now - *tried_ < interval) return;
    // Set before the write, so that a failed try also waits a full interval before the next one.
    tried_ = now;
    if (auto replaced = replace_file(path_, metrics_text(knocks, config, activity), 0644, purpose);
        !replaced) {
        // Warns only at the first of several failures in a row; a success clears failing_, so a
        // later failure is logged again.
        if (!std::exchange(failing_, true)) logging::daemon().warn("{}", replaced.error().text());
        return;
    }
    failing_ = false;
    written_ = true;
}

}  // namespace halvoran
