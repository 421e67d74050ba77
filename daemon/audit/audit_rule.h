// What a port's audited rules log and the audit records read back: the rule that logged a SYN,
// named by the prefix of its log statement, "halvoran PORT WORD". The port's chain writes these
// names; the reader knows a packet only by them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoran {

// The rule of an audited port that logged a SYN.
enum class AuditRule {
    Admitted,  // a valid number, now used up
    Used,      // a number used before: a replay, or a second connection in one slot
    Refused,   // no valid number
    Outside,   // a source outside the port's allow list
    Mapped,    // an IPv4-mapped IPv6 source (::ffff:a.b.c.d), dropped before its number is read
    Blocked,   // a source that went over its guessing budget, now blocked
};

// "halvoran 22 admitted", "halvoran 22 used", "halvoran 22 refused", "halvoran 22 outside",
// "halvoran 22 mapped", "halvoran 22 blocked".
std::string log_prefix(std::uint16_t port, AuditRule rule);

struct LoggedRule {
    std::uint16_t port;
    AuditRule rule;
    bool operator==(const LoggedRule&) const = default;
};
// The port and rule of a prefix that log_prefix() writes; none for any other text.
std::optional<LoggedRule> logged_rule(std::string_view prefix);

}  // namespace halvoran
