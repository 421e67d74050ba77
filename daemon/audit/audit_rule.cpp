/*
 * Writes and reads the log prefix that carries a port and a rule; both directions share
 * rule_words, so its order and the enum's have to match.
 */
#include "daemon/audit/audit_rule.h"

#include <charconv>
#include <iterator>

#include <fmt/format.h>

namespace halvoran {
namespace {

// In the order of AuditRule.
constexpr std::string_view rule_words[] = {"admitted", "used",   "refused",
                                           "outside",  "mapped", "blocked"};

// A port as the prefix writes it: decimal, without leading zeros.
std::optional<std::uint16_t> port_number(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first character that is no digit and fails above 65535, so "22x" and
    // "65536" give none; "022" is refused too, while a single "0" passes.
    if (error != std::errc() || end != text.data() + text.size() ||
        (text.size() > 1 && text.starts_with('0'))) {
        return std::nullopt;
    }
    return port;
}

}  // namespace

std::string log_prefix(std::uint16_t port, AuditRule rule) {
    return fmt::format("halvoran {} {}", port, rule_words[static_cast<std::size_t>(rule)]);
}

std::optional<LoggedRule> logged_rule(std::string_view prefix) {
    constexpr std::string_view start = "halvoran ";
    if (!prefix.starts_with(start)) return std::nullopt;
    prefix.remove_prefix(start.size());
    const auto space = prefix.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto port = port_number(prefix.substr(0, space));
    if (!port) return std::nullopt;
    for (std::size_t rule = 0; rule < std::size(rule_words); ++rule) {
        // The whole rest has to equal a word: "halvoran 22 used" gives port 22 and Used, and the
        // same text with a trailing space gives none.
        if (prefix.substr(space + 1) == rule_words[rule]) {
            return LoggedRule{*port, static_cast<AuditRule>(rule)};
        }
    }
    return std::nullopt;
}

}  // namespace halvoran
