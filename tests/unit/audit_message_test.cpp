#include "daemon/audit/audit_message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvoran {
namespace {

constexpr std::uint64_t start = 1'700'000'010;  // a slot of 30 s starts here

// Found, or not, by an index that has computed the whole hour.
NumberLookup found(NumberMatch match) { return {match, 3600}; }
const NumberLookup unfound{std::nullopt, 3600};

TEST(AuditMessageTest, EachRecordsText) {
    const std::vector<std::string> fingerprints = {"1a2b3c4d", "99aa00ff"};
    struct Case {
        AuditedSyn syn;
        PortTiming timing;
        std::string text;
    };
    const PortTiming timing{30, 10};
    const std::string from = " 192.0.2.7 port 50000 to port 22: ";
    const Case cases[] = {
        // Admitted, with the slot its number belongs to.
        {{AuditRule::Admitted, 22, "192.0.2.7", 50000, found(NumberMatch{1, 1, 0, start}),
          start + 17},
         timing,
         "Admitted" + from + "key 1 (1a2b3c4d), this slot"},
        {{AuditRule::Admitted, 2222, "2001:db8::7", 40000, found(NumberMatch{2, 1, -1, start - 30}),
          start + 3},
         timing,
         "Admitted 2001:db8::7 port 40000 to port 2222: key 2 (99aa00ff), the previous slot"},
        {{AuditRule::Admitted, 22, "192.0.2.7", 50000, found(NumberMatch{1, 1, -3, start - 90}),
          start},
         PortTiming{30, 100},
         "Admitted" + from + "key 1 (1a2b3c4d), 3 slots back"},
        {{AuditRule::Admitted, 22, "192.0.2.7", 50000, found(NumberMatch{2, 1, 1, start + 30}),
          start},
         timing,
         "Admitted" + from + "key 2 (99aa00ff), the next slot"},
        {{AuditRule::Admitted, 22, "192.0.2.7", 50000, found(NumberMatch{2, 1, 2, start + 60}),
          start},
         timing,
         "Admitted" + from + "key 2 (99aa00ff), 2 slots ahead"},
        {{AuditRule::Admitted, 22, "192.0.2.7", 50000, unfound, start},
         timing,
         "Admitted" + from + "a number that none of the port's keys makes within an hour of now"},
        // A key beyond the fingerprints given is named by its position alone.
        {{AuditRule::Admitted, 22, "192.0.2.7", 50000, found(NumberMatch{3, 1, 0, start}), start},
         timing,
         "Admitted" + from + "key 3, this slot"},

        // Used numbers.
        {{AuditRule::Used, 22, "192.0.2.7", 50000, found(NumberMatch{1, 1, 0, start}), start + 17},
         timing,
         "Refused" + from +
             "a used number of key 1 (1a2b3c4d): a replay, or a second connection in one slot"},
        {{AuditRule::Used, 22, "192.0.2.7", 50000, unfound, start + 17},
         timing,
         "Refused" + from + "a used number: a replay, or a second connection in one slot"},

        // A source outside the allow list, whatever its number.
        {{AuditRule::Outside, 22, "::1", 50000, found(NumberMatch{1, 1, 0, start}), start},
         timing,
         "Refused ::1 port 50000 to port 22: a source outside the port's allow list"},

        // An IPv4-mapped source, dropped before its number is read.
        {{AuditRule::Mapped, 22, "::ffff:192.0.2.7", 50000, unfound, start},
         timing,
         "Refused ::ffff:192.0.2.7 port 50000 to port 22: an IPv4-mapped IPv6 source address, "
         "which cannot connect: Linux's TCP drops its SYNs"},

        // Refused numbers.
        {{AuditRule::Refused, 22, "192.0.2.7", 50000, unfound, start + 17},
         timing,
         "Refused" + from +
             "no key's number within an hour of now: a wrong key, a scan, or a clock more than "
             "an hour off"},
        // Live numbers the kernel did not know yet: this slot's, and the previous slot's within
        // the tolerance, also two slots back when the tolerance is longer than a slot.
        {{AuditRule::Refused, 22, "192.0.2.7", 50000, found(NumberMatch{1, 1, 0, start}), start},
         timing,
         "Refused" + from +
             "a current number of key 1 (1a2b3c4d) that the daemon had not published at that "
             "moment (as in the instant a slot begins, or while it withholds numbers after a "
             "clock step)"},
        {{AuditRule::Refused, 22, "192.0.2.7", 50000, found(NumberMatch{2, 1, -1, start - 30}),
          start + 9},
         timing,
         "Refused" + from +
             "a current number of key 2 (99aa00ff) that the daemon had not published at that "
             "moment (as in the instant a slot begins, or while it withholds numbers after a "
             "clock step)"},
        {{AuditRule::Refused, 22, "192.0.2.7", 50000, found(NumberMatch{1, 1, -2, start - 10}),
          start + 1},
         PortTiming{5, 10},
         "Refused" + from +
             "a current number of key 1 (1a2b3c4d) that the daemon had not published at that "
             "moment (as in the instant a slot begins, or while it withholds numbers after a "
             "clock step)"},
        // The previous slot's once the tolerance has passed: a client clock behind.
        {{AuditRule::Refused, 22, "192.0.2.7", 50000, found(NumberMatch{2, 1, -1, start - 30}),
          start + 10},
         timing,
         "Refused" + from +
             "a number of key 2 (99aa00ff) for a slot 30 s behind the server's clock: the "
             "client's clock is 11 to 40 s behind"},
        {{AuditRule::Refused, 22, "192.0.2.7", 50000, found(NumberMatch{1, 1, -4, start - 120}),
          start + 17},
         timing,
         "Refused" + from +
             "a number of key 1 (1a2b3c4d) for a slot 120 s behind the server's clock: the "
             "client's clock is 108 to 137 s behind"},
        // Slots ahead: a client clock ahead.
        {{AuditRule::Refused, 22, "192.0.2.7", 50000, found(NumberMatch{1, 1, 2, start + 60}),
          start + 17},
         timing,
         "Refused" + from +
             "a number of key 1 (1a2b3c4d) for a slot 60 s ahead of the server's clock: the "
             "client's clock is 43 to 72 s ahead"},
        {{AuditRule::Refused, 22, "192.0.2.7", 50000, found(NumberMatch{1, 1, 1, start + 30}),
          start + 29},
         timing,
         "Refused" + from +
             "a number of key 1 (1a2b3c4d) for a slot 30 s ahead of the server's clock: the "
             "client's clock is 1 to 30 s ahead"},
        // One-second slots tell the clock's error exactly.
        {{AuditRule::Refused, 22, "192.0.2.7", 50000, found(NumberMatch{1, 1, 5, start + 5}),
          start},
         PortTiming{1, 0},
         "Refused" + from +
             "a number of key 1 (1a2b3c4d) for a slot 5 s ahead of the server's clock: the "
             "client's clock is 5 s ahead"},
        {{AuditRule::Refused, 22, "192.0.2.7", 50000, found(NumberMatch{1, 1, -5, start - 5}),
          start},
         PortTiming{1, 0},
         "Refused" + from +
             "a number of key 1 (1a2b3c4d) for a slot 5 s behind the server's clock: the "
             "client's clock is 5 s behind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(audit_message(c.syn, {fingerprints, c.timing}), c.text);
    }
}

}  // namespace
}  // namespace halvoran
