/*
 * Turns a file's mode and owner, the reader's notes and a parsed configuration into lines of text
 * for the operator. The three public functions share no state: each fills a vector of its own,
 * which stays empty when no check applies. config_warnings takes the global record first and then
 * port after port. It judges keys in the record that writes them, through psk_warnings and
 * key_warning, but asks Config by port number for the key list, the allow list and the exemptions.
 */
#include "daemon/config/warnings.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "daemon/config/guess_odds.h"
#include "daemon/core/printable.h"

namespace halvoran {
namespace {

// Every key of examples/config.yaml starts with it, and copying the example is the easiest way
// to leave one in place.
constexpr std::string_view placeholder_prefix = "change-me";

// At most one warning per key. The prefix is tested first, so `change-me` itself, 9 bytes long, is
// reported as a placeholder and not as short, and a longer key with that prefix is caught although
// its length would pass. The text names only the key's place.
void key_warning(const std::string& where, const std::string& key,
                 std::vector<std::string>& warnings) {
    if (key.starts_with(placeholder_prefix)) {
        warnings.push_back(fmt::format(
            "{} is the example's placeholder: replace it with a random key (halvoran-knock "
            "--genkey)",
            where));
    } else if (key.size() < min_key_bytes) {
        warnings.push_back(fmt::format(
            "{} is shorter than {} bytes: use a long random key (halvoran-knock --genkey)", where,
            min_key_bytes));
    }
}

// The keys of one record, written in it or read from their files, whether they are used or not.
void psk_warnings(const std::string& record, const PortConfig& entry,
                  std::vector<std::string>& warnings) {
    if (!entry.psk) return;
    const std::string where = record + ".psk";
    if (const auto* single = std::get_if<std::string>(&entry.psk->keys)) {
        key_warning(where, *single, warnings);
        return;
    }
    // Positions count from 0, so global.psk[1] is the second key. An empty list adds nothing here;
    // config_warnings reports it for the port.
    const auto& list = std::get<std::vector<KeyEntry>>(entry.psk->keys);
    for (std::size_t i = 0; i < list.size(); ++i) {
        key_warning(fmt::format("{}[{}]", where, i), list[i].secret, warnings);
    }
}

}  // namespace

std::vector<std::string> file_warnings(const std::string& path, mode_t mode, uid_t owner) {
    std::vector<std::string> warnings;
    // Execute bits are left out: 0711 passes, while 0640 is caught by its group read bit.
    constexpr mode_t read_or_write_by_others = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    if ((mode & read_or_write_by_others) != 0) {
        // The mask drops the file type bits of a stat mode, so 0100644 is shown as 0644.
        warnings.push_back(fmt::format(
            "Config at '{}' has mode {:04o}: group or others can read or write its keys (chmod "
            "600)",
            printable(path), mode & 07777));
    }
    if (owner != 0) {
        warnings.push_back(fmt::format(
            "Config at '{}' is owned by uid {}, not root: that user can change its keys",
            printable(path), owner));
    }
    return warnings;
}

std::vector<std::string> mapping_warnings(const MappingNotes& notes) {
    std::vector<std::string> warnings;
    for (const auto& key : notes.unknown_keys) {
        warnings.push_back(fmt::format("{} at line {} column {} names no setting and is ignored",
                                       printable(key.path), key.line, key.column));
    }
    for (const auto& repeated : notes.repeated_ports) {
        warnings.push_back(fmt::format(
            "port {} is given twice in ports (lines {} and {}): the entry on line {} replaces the "
            "one on line {}, keys and all",
            repeated.port, repeated.replaced_line, repeated.kept_line, repeated.kept_line,
            repeated.replaced_line));
    }
    return warnings;
}

std::vector<std::string> config_warnings(const Config& config) {
    std::vector<std::string> warnings;
    // Global keys are judged once, under their own name, so a short one is not repeated for each
    // port.
    if (config.global) psk_warnings("global", *config.global, warnings);
    for (const auto& [port, entry] : config.ports) {
        const std::string record = fmt::format("ports.{}", port);
        psk_warnings(record, entry, warnings);
        // No value and an empty list are different cases: only a list that is present and empty is
        // reported.
        if (const auto keys = config.psk(port); keys && keys->empty()) {
            warnings.push_back(fmt::format(
                "{} has an empty key list (psk: []): the port is closed to everybody", record));
        }
        if (const auto allow = config.allow(port);
            allow && allow->ipv4.empty() && allow->ipv6.empty()) {
            warnings.push_back(fmt::format(
                "{} has an empty allow list (allow: []): nobody may knock on the port", record));
        }
        if (const auto exempt = config.exempt(port)) {
            for (const bool ipv6 : {false, true}) {
                const auto& prefixes = ipv6 ? exempt->prefixes.ipv6 : exempt->prefixes.ipv4;
                const bool everything = std::any_of(prefixes.begin(), prefixes.end(),
                                                    [](const auto& p) { return p.length == 0; });
                if (everything) {
                    warnings.push_back(fmt::format(
                        "{} exempts {} (exempt): every IPv{} source reaches the port without a "
                        "knock",
                        record, ipv6 ? "::/0" : "0.0.0.0/0", ipv6 ? 6 : 4));
                }
            }
        }
        if (port == 0) {
            warnings.emplace_back(
                "ports.0: port 0 is reserved and no client connects to it, so the entry protects "
                "nothing");
        }
        if (auto odds = odds_warning(config, port)) warnings.push_back(std::move(*odds));
    }
    return warnings;
}

}  // namespace halvoran
