// --explain: finds the key and slot of a number from the configuration, and says what they mean.
#include "daemon/main/explain.h"

#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "common/caps.h"
#include "common/local_time.h"
#include "common/mac.h"
#include "daemon/audit/audit_message.h"
#include "daemon/audit/number_index.h"
#include "daemon/core/printable.h"

namespace halvoran {
namespace {

// "2026-12-16 10:00:00 +0100 (1797411600)": local time with its UTC offset, and the Unix time
// that a capture shows.
std::string time_text(std::uint64_t unix_time) {
    return fmt::format("{} ({})", local_time(unix_time), unix_time);
}

// How long the slot's number is valid: never, for a key whose dates leave the slot out, which
// makes no number for it that the daemon publishes.
std::string validity_text(const NumberMatch& match, const PortTiming& timing, bool active) {
    if (!active) return "its number is never valid: the slot lies outside the key's dates";
    return "its number is valid until " +
           time_text(match.slot_start + timing.period + timing.tolerance);
}

// Where the slot lies from `at`, and whether its number was valid then.
std::string from_text(const NumberMatch& match, const PortTiming& timing, std::uint64_t at,
                      bool active) {
    const std::uint64_t valid_until = match.slot_start + timing.period + timing.tolerance;
    if (match.slot_start > at) {
        return fmt::format("{}, which begins {} s later; its number {}",
                           slot_text(match.slot_offset), match.slot_start - at,
                           active ? "was not valid yet" : "is never valid");
    }
    const std::string began = fmt::format("{}, which began {} s earlier",
                                          slot_text(match.slot_offset), at - match.slot_start);
    if (!active) return began + "; its number was not valid: the slot lies outside the key's dates";
    if (at < valid_until) return began + "; its number was valid";
    return fmt::format("{}; its number had expired {} s earlier", began, at - valid_until);
}

}  // namespace

int explain_number(const Config& config, const Explain& question, std::uint64_t now,
                   std::ostream& out, std::ostream& err) {
    const std::uint16_t port = question.port;
    if (!config.ports.contains(port)) {
        err << fmt::format("port {} is not in the configuration\n", port);
        return 1;
    }
    const std::vector<Key> keys = config.keys(port);
    if (keys.empty()) {
        err << fmt::format("port {} has no key (psk: []): no number opens it\n", port);
        return 1;
    }
    const PortTiming timing = config.timing(port);
    const std::uint32_t connections = config.connections(port);
    // Every key, within its dates or not: a number of a key out of them is told as such.
    std::vector<SeqMac> macs;
    macs.reserve(keys.size());
    for (const Key& key : keys) macs.emplace_back(key.secret, port, timing.period);
    NumberIndex index(std::move(macs), timing.period, connections);
    const std::uint64_t at = question.at.value_or(now);
    index.grow(at, SIZE_MAX);
    const auto match = index.find(question.number, at).match;
    if (!match) {
        out << fmt::format(
            "port {}, number {}: no key's number within an hour of {}: a wrong key or port, a "
            "scan, or a clock more than an hour off\n",
            port, question.number, time_text(at));
        return 1;
    }
    const KeyLabel key = key_labels(keys).at(match->key - 1);
    const bool active = keys.at(match->key - 1).active(match->slot_start);
    out << fmt::format(
        "port {}, number {}: key {} of {} ({}){}{}\n", port, question.number, printable(key.name),
        keys.size(), key.fingerprint, dates_text(key, match->slot_start),
        connections > 1 ? fmt::format(", connection {} of {}", match->connection, connections)
                        : "");
    out << fmt::format("slot: from {} for {} s; {}\n", time_text(match->slot_start), timing.period,
                       validity_text(*match, timing, active));
    out << fmt::format("at {}: {}\n", time_text(at), from_text(*match, timing, at, active));
    return 0;
}

int run_explain(const std::string& path, const Explain& question) {
    if (auto dropped = drop_all_capabilities(); !dropped) {
        std::cerr << Error(Error::Caps{std::move(dropped).error()}).text() << '\n';
        return 1;
    }
    const auto loaded = read_config(path);
    if (!loaded) {
        std::cerr << loaded.error().text() << '\n';
        return 1;
    }
    const auto now = epoch_now_s();
    if (!now) {
        std::cerr << now.error() << "\n";
        return 1;
    }
    const int status = explain_number(loaded->config, question, *now, std::cout, std::cerr);
    std::cout.flush();
    return status;
}

}  // namespace halvoran
