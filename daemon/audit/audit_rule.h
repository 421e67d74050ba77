// What the audited rules log and the audit reader reads: the prefix of each log rule names the
// port and what the rule did with the SYN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoran {

enum class AuditRule {
    Admitted,  // a valid number, now used up
    Used,      // a number used before: a replay, or a second connection in one slot
    Refused,   // no valid number
    Outside,   // a source outside the port's allow list
    Mapped,    // an IPv4-mapped IPv6 source, which Linux's TCP drops
};

// "halvoran 22 admitted", and back.
std::string log_prefix(std::uint16_t port, AuditRule rule);
struct LoggedRule {
    std::uint16_t port;
    AuditRule rule;
};
std::optional<LoggedRule> logged_rule(std::string_view prefix);

}  // namespace halvoran
