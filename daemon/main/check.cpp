// --check: reads the configuration as the daemon would, and says what it makes of it.
#include "daemon/main/check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "common/caps.h"
#include "common/fingerprint.h"
#include "common/local_time.h"
#include "common/mac.h"
#include "daemon/config/bounds.h"
#include "daemon/config/guess_odds.h"
#include "daemon/core/logging.h"
#include "daemon/core/policy.h"
#include "daemon/core/printable.h"

namespace halvoran {
namespace {

// Syslog severities, where a smaller number is more urgent; print() adds them only on a stream
// that is the journal.
constexpr int priority_error = 3;
constexpr int priority_warning = 4;
constexpr int priority_info = 6;

void print(CheckOutput& output, int priority, const std::string& line) {
    const std::string text = line + "\n";
    output.stream << (output.journal ? logging::with_priority(text, priority) : text);
}

// Forms the plural with a bare s, so it suits only words that take one; zero counts as plural: 0
// keys, 1 key, 2 keys.
std::string counted(std::size_t count, std::string_view thing) {
    return fmt::format("{} {}{}", count, thing, count == 1 ? "" : "s");
}

// "3 keys (1a2b3c4d, alice 99aa00ff, bob 5e6f7a8b from 2027-01-01 00:00:00 +0000)": a key by
// its name, if it has one, its fingerprint, which tells keys apart without showing them, and
// its dates. A key without a name of its own is named by its position, and shown by its
// fingerprint alone.
std::string keys_text(const std::vector<Key>& keys) {
    if (keys.empty()) return counted(0, "key");
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const Key& key = keys[i];
        // A key counts as nameless when its name is its own position, counted from 1: the first
        // key shows its fingerprint alone if named 1, but name and fingerprint if named 2.
        // key_text() relies on the same test, so the two must change together.
        std::string text = key.name != std::to_string(i + 1) ? key.name + " " : std::string();
        text += key_fingerprint(key.secret);
        if (key.not_before) text += " from " + local_time(*key.not_before);
        if (key.not_after) text += " until " + local_time(*key.not_after);
        texts.push_back(std::move(text));
    }
    return fmt::format("{} ({})", counted(keys.size(), "key"), fmt::join(texts, ", "));
}

// ", allow 10.0.0.0/8, 192.0.2.7 (no IPv6 source)"; nothing when everybody may knock.
std::string allow_text(const std::optional<AllowList>& allow) {
    // An absent list and an empty one mean opposite things: without a list nothing is printed,
    // while a list with no prefix in either family is spelled out as nobody.
    if (!allow) return "";
    std::vector<std::string> entries;
    for (const auto& prefix : allow->ipv4) entries.push_back(prefix_text(prefix, false));
    for (const auto& prefix : allow->ipv6) entries.push_back(prefix_text(prefix, true));
    if (entries.empty()) return ", allow nobody";
    // At least one family has entries here, so at most one can be missing: a list of IPv4 prefixes
    // alone gets the note on IPv6.
    const char* missing = allow->ipv4.empty()   ? " (no IPv4 source)"
                          : allow->ipv6.empty() ? " (no IPv6 source)"
                                                : "";
    return fmt::format(", allow {}{}", fmt::join(entries, ", "), missing);
}

// ", exempt loopback, 10.0.0.0/8: these reach the port without a knock"; nothing when every
// SYN needs one. Forwarded traffic never arrives over lo, so there only the prefixes count.
std::string exempt_text(const std::optional<ExemptList>& exempt, bool forward) {
    if (!exempt) return "";
    std::vector<std::string> entries;
    if (exempt->loopback) entries.emplace_back("loopback");
    for (const auto& prefix : exempt->prefixes.ipv4) entries.push_back(prefix_text(prefix, false));
    for (const auto& prefix : exempt->prefixes.ipv6) entries.push_back(prefix_text(prefix, true));
    // Unlike an empty allow list, an exempt list without entries reads the same as none: it frees
    // nobody from the knock.
    if (entries.empty()) return "";
    return fmt::format(", exempt {}: these reach the port without a knock{}",
                       fmt::join(entries, ", "),
                       forward && exempt->loopback ? " (loopback not in forwarded traffic)" : "");
}

// "key alice" by its name, or "key 1a2b3c4d" by its fingerprint where it has no name of its own.
std::string key_text(const Key& key, std::size_t index) {
    return "key " +
           (key.name != std::to_string(index + 1) ? key.name : key_fingerprint(key.secret));
}

// ", guess limit 30 a minute (blocked 900 s, trusted 86400 s)" or ", no guess limit".
std::string budget_text(const std::optional<GuessLimit>& limit) {
    if (!limit) return ", no guess limit";
    return fmt::format(", guess limit {} a minute (blocked {} s, trusted {} s)", limit->guesses,
                       limit->block, limit->trust);
}

}  // namespace

// Both dates still belong to a key's time: with not_after 1000 the key is reported as expired at
// 1001 but not at 1000, and with not_before 1000 it is pending at 999 but not at 1000.
KeyDates key_dates(const Config& config, std::uint64_t now) {
    KeyDates dates;
    for (const auto& [port, entry] : config.ports) {
        const std::vector<Key> keys = config.keys(port);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const Key& key = keys[i];
            if (key.not_after && now > *key.not_after) {
                dates.expired.push_back(fmt::format(
                    "{} of port {} expired on {}: no slot since opens the port with it (remove "
                    "it, or move its not_after)",
                    key_text(key, i), port, local_time(*key.not_after)));
            } else if (key.not_before && now < *key.not_before) {
                // Reached only for a key that has not expired, so a key gets at most one line per
                // port; check_config() prints these as information and not as warnings.
                dates.not_yet_valid.push_back(
                    fmt::format("{} of port {} is not valid before {}: until then it opens "
                                "nothing",
                                key_text(key, i), port, local_time(*key.not_before)));
            }
        }
    }
    return dates;
}

// Goes over the ports twice, so that the settings of all ports stand together before the lines on
// guessing odds; leave_policy, which belongs to no single port, comes last.
std::vector<std::string> config_summary(const Config& config) {
    std::vector<std::string> lines;
    for (const auto& [port, entry] : config.ports) {
        const PortTiming timing = config.timing(port);
        const std::vector<Key> keys = config.keys(port);
        const Audit audit = config.audit(port);
        const std::uint32_t connections = config.connections(port);
        const bool forward = config.forward(port);
        // The optional pieces after the keys and after the set size bring their own leading comma
        // or are empty, so their placeholders have no separator between them. A new piece must do
        // the same, with its argument in the place that matches its placeholder.
        lines.push_back(fmt::format(
            "port {}: period {} s, tolerance {} s, policy {}, {}{}, set size {}{}{}{}{}{}", port,
            timing.period, timing.tolerance, policy_text(config.policy(port)), keys_text(keys),
            connections == 1 ? "" : fmt::format(", {} numbers live per key and slot", connections),
            port_set_elements(timing, keys.size(), connections),
            forward ? ", forwarded traffic too" : "",
            audit == Audit::None ? "" : fmt::format(", audit {}", audit_text(audit)),
            allow_text(config.allow(port)), exempt_text(config.exempt(port), forward),
            budget_text(config.guess_limit(port))));
    }
    for (const auto& [port, entry] : config.ports) {
        lines.push_back(fmt::format("port {}: {}", port, odds_text(config, port)));
    }
    lines.emplace_back(
        config.leave_policy.value_or(false)
            ? "leave_policy: true (a port the daemon lets go of stays closed)"
            : "leave_policy: false (a port the daemon lets go of is open to everybody)");
    return lines;
}

int check_config(const std::string& path, std::uint64_t now, CheckOutput out,
                 CheckOutput diagnostics) {
    // Warnings arrive in two ways: inside the result when the file is accepted, through this
    // vector when it is refused. The loop below picks the one that applies, so a refused file
    // still shows its warnings before the error.
    std::vector<std::string> refused_warnings;
    const auto loaded = read_config(path, &refused_warnings);
    for (const auto& warning : loaded ? loaded->warnings : refused_warnings) {
        print(diagnostics, priority_warning, "warning: " + warning);
    }
    if (!loaded) {
        print(diagnostics, priority_error, loaded.error().text());
        return 1;
    }
    const KeyDates dates = key_dates(loaded->config, now);
    for (const auto& line : dates.expired) print(diagnostics, priority_warning, "warning: " + line);
    for (const auto& line : config_summary(loaded->config)) print(out, priority_info, line);
    for (const auto& line : dates.not_yet_valid) print(out, priority_info, line);
    // The count adds expired keys to the warnings of read_config: 1 warning and 2 expired keys
    // give 3 warnings. Keys not valid yet are left out, and no number of warnings changes the
    // status from 0.
    print(out, priority_info,
          fmt::format("Config at '{}' is valid: {}, {}", printable(path),
                      counted(loaded->config.ports.size(), "port"),
                      counted(loaded->warnings.size() + dates.expired.size(), "warning")));
    return 0;
}

// Capabilities go before the file is opened, so its permissions bind even root; a failure there or
// in reading the clock ends with status 1 before the check begins.
int run_check(const std::string& path) {
    // A failure to write to standard error has nowhere left to be told; the status tells.
    if (auto dropped = drop_all_capabilities(); !dropped) {
        (void)std::fprintf(stderr, "%s\n",
                           Error(Error::Caps{std::move(dropped).error()}).text().c_str());
        return 1;
    }
    const auto now = epoch_now_s();
    if (!now) {
        (void)std::fprintf(stderr, "%s\n", now.error().c_str());
        return 1;
    }
    const char* journal_stream = std::getenv("JOURNAL_STREAM");
    // The two streams are tested separately, since one can be the journal while the other is
    // redirected to a file.
    const int status = check_config(
        path, *now, {std::cout, logging::is_journal_stream(STDOUT_FILENO, journal_stream)},
        {std::cerr, logging::is_journal_stream(STDERR_FILENO, journal_stream)});
    std::cout.flush();
    return status;
}

}  // namespace halvoran
