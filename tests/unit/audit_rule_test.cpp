// The names that the audited rules log under and the audit records read back.
#include "daemon/audit/audit_rule.h"

#include <gtest/gtest.h>

namespace halvoran {
namespace {

// log_prefix and logged_rule have to stay inverses, so each case is checked in both directions.
// Ports 0 and 65535 are the two ends of std::uint16_t.
TEST(AuditRuleTest, EachRulesPrefixReadsBackAsItsPortAndRule) {
    const struct {
        std::uint16_t port;
        AuditRule rule;
        const char* prefix;
    } cases[] = {
        {22, AuditRule::Admitted, "halvoran 22 admitted"},
        {22, AuditRule::Used, "halvoran 22 used"},
        {2222, AuditRule::Refused, "halvoran 2222 refused"},
        {1, AuditRule::Outside, "halvoran 1 outside"},
        {65535, AuditRule::Mapped, "halvoran 65535 mapped"},
        {0, AuditRule::Refused, "halvoran 0 refused"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log_prefix(c.port, c.rule), c.prefix);
        EXPECT_EQ(logged_rule(c.prefix), (LoggedRule{c.port, c.rule})) << c.prefix;
    }
}

// A prefix is read back only in the exact form that log_prefix writes: 022 is refused although 22
// is a port, and 65536 is one past the largest port.
TEST(AuditRuleTest, AnyOtherPrefixIsNone) {
    for (const char* prefix :
         {"", "halvoran", "halvoran ", "halvoran 22", "halvoran 22 ", "halvoran 22 opened",
          "halvoran 22 admitted ", "halvoran 22  admitted", "halvoran 022 admitted",
          "halvoran 00 admitted", "halvoran 65536 admitted", "halvoran -1 admitted",
          "halvoran +22 admitted", "halvoran x admitted", "other 22 used", "Halvoran 22 used",
          " halvoran 22 used"}) {
        // The quotes make a leading or trailing space visible in the failure.
        EXPECT_FALSE(logged_rule(prefix)) << '"' << prefix << '"';
    }
}

}  // namespace
}  // namespace halvoran
