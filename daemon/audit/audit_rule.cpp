#include "daemon/audit/audit_rule.h"

#include <charconv>

#include <fmt/format.h>

namespace halvoran {
namespace {

constexpr std::string_view rule_words[] = {"admitted", "used", "refused", "outside", "mapped"};

}  // namespace

std::string log_prefix(std::uint16_t port, AuditRule rule) {
    return fmt::format("halvoran {} {}", port, rule_words[static_cast<int>(rule)]);
}

std::optional<LoggedRule> logged_rule(std::string_view prefix) {
    constexpr std::string_view start = "halvoran ";
    if (!prefix.starts_with(start)) return std::nullopt;
    prefix.remove_prefix(start.size());
    const auto space = prefix.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view digits = prefix.substr(0, space);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.starts_with('0')) {
        return std::nullopt;
    }
    for (int rule = 0; rule < 5; ++rule) {
        if (prefix.substr(space + 1) == rule_words[rule]) {
            return LoggedRule{port, static_cast<AuditRule>(rule)};
        }
    }
    return std::nullopt;
}

}  // namespace halvoran
