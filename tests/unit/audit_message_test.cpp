/*
 * Checks how one audited SYN, together with its port's keys, timing and number of connections,
 * becomes an audit record. A test builds an AuditedSyn holding the rule that logged it, its
 * addresses, the result of the number lookup and the time, and passes it to audit_record. The
 * tables then compare either the English sentence or the fields that carry the same facts as data.
 * The lookup results are written by hand, so no index, packet or real clock takes part, and every
 * time is an offset from one fixed slot start. The last test covers the labels and validity dates
 * that those sentences draw on.
 */
#include "daemon/audit/audit_message.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fingerprint.h"
#include "tests/support/time_zone.h"

namespace halvoran {
namespace {

// 1'700'000'010 is 56'666'667 times 30, and it divides by the 5 s and 1 s periods used below as
// well. A case that changes the period therefore still has a slot starting exactly here, which the
// offsets in the tables rely on.
constexpr std::uint64_t start = 1'700'000'010;  // a slot of 30 s starts here

// Found, or not, by an index that has computed the whole hour.
NumberLookup found(NumberMatch match) { return {match, 3600}; }
// The second value is how many slots to either side of now's were searched, and it is empty when
// nothing was computed yet. At a period of 30 s, 3600 slots reach far beyond an hour, yet the
// expected text still says "within an hour".
const NumberLookup unfound{std::nullopt, 3600};

// A NumberMatch picks its key by one-based position in this list, so inserting or reordering keys
// changes which name the expected texts must show. The third key's dates lie close enough to
// `start` for cases to step over either end: the slot at start + 30 is still inside them, the one
// at start + 60 is not.
class AuditMessageTest : public ::testing::Test {
  protected:
    // Plain strings, named by their positions, and a named key with dates around `start`.
    const std::vector<KeyLabel> keys = {{"1", "1a2b3c4d", {}, {}},
                                        {"2", "99aa00ff", {}, {}},
                                        {"alice", "776fe058", start - 3600, start + 30}};

  private:
    // POSIX time zone strings count hours west of UTC as positive, hence -1 for a zone to the
    // east. The expiry texts depend on it: start + 30 is 22:14:00 in UTC and must print as
    // 23:14:00 +0100.
    testing::TimeZone zone_{"<+01>-1"};  // one hour east of UTC, with no tz database needed
};

// The values of a NumberMatch are the key's position, the connection, the slot's distance from
// now's slot and the slot's start. The last two must agree with the period of the case: -3 slots
// of 30 s is start - 90. The last value of an AuditedSyn is the moment the packet was seen, which
// decides whether a refused number was current or came from a wrong clock.
TEST_F(AuditMessageTest, EachRecordsText) {
    struct Case {
        AuditedSyn syn;
        // Set per case, because some outcomes need another period or tolerance: 100 s of tolerance
        // for a number admitted from 3 slots back, 5 s slots so that a number two slots old is
        // still within 10 s, and 1 s slots so that the clock's error comes out as one figure
        // instead of a range.
        PortTiming timing;
        std::string text;
    };
    // Slots of 30 s, with a tolerance of 10 s after a slot's end. The previous slot ends at
    // `start`, so its number still counts as current at start + 9 and as a late clock's from start
    // + 10 on. The two cases on either side of that limit pin the comparison.
    const PortTiming timing{30, 10};
    // Repeats the address and ports of most cases, so it has to change along with them. Cases with
    // another source or port spell out their whole text.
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
        {{AuditRule::Admitted, 22, "192.0.2.7", 50000, found(NumberMatch{3, 1, 0, start}), start},
         timing,
         "Admitted" + from + "key alice (776fe058), this slot"},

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
    // The ranges of clock error come from the two ends of the number's slot. A slot starting at
    // start - 30 covers the seconds up to start - 1; seen at start + 10, the client's clock was
    // between 11 and 40 s behind. A slot starting at start + 60 lasts to start + 89; seen at start
    // + 17, the clock was 43 to 72 s ahead.
    for (const auto& c : cases) {
        // The expected text names the failing case, since the table's rows have no other label.
        SCOPED_TRACE(c.text);
        // One connection per slot, which keeps the "connection 1 of 1" phrase out of every text
        // here. The next test varies that number.
        EXPECT_EQ(audit_record(c.syn, {keys, c.timing, 1}).text, c.text);
    }
}

// A key outside its dates, several numbers per slot, and an index that has not searched the
// whole hour yet.
TEST_F(AuditMessageTest, DatesConnectionsAndPartialSearches) {
    const PortTiming timing{30, 10};
    const std::string from = " 192.0.2.7 port 50000 to port 22: ";
    // By default the packet comes 17 s into the slot, past the 10 s tolerance, so a refused number
    // of an earlier slot is not taken for a current one. Cases whose range of clock error or date
    // check needs another moment pass their own.
    const auto syn = [](AuditRule rule, NumberLookup lookup, std::uint64_t now = start + 17) {
        return AuditedSyn{rule, 22, "192.0.2.7", 50000, lookup, now};
    };
    // Dates are held against the start of the number's slot, not against now. At start + 17 the
    // key alice is still valid, but a number for the slot at start + 60 is reported as expired,
    // because her dates end at start + 30. The slot that starts exactly at either date is inside,
    // so its number gets the ordinary clock text.
    const struct {
        AuditedSyn syn;
        // Above 1, the text adds which of the slot's numbers matched, counted from one: {3, 2,
        // ...} with 4 connections reads "connection 2 of 4". At 1 the phrase is left out.
        std::uint32_t connections;
        // For an unfinished search the text gives the reach in seconds: 4 slots of 30 s make 120
        // s. A reach of 0 covers now's slot alone and is worded "in this slot", while an empty
        // reach means that no lookup was possible. A used number's text ignores the reach, as the
        // rule alone says why it was refused.
        std::string text;
    } cases[] = {
        // A number of a slot after the key expired, or before its dates began: the dates say why,
        // whatever the clock.
        {syn(AuditRule::Refused, found(NumberMatch{3, 1, 2, start + 60})), 1,
         "Refused" + from +
             "a number of key alice (776fe058), which expired on 2023-11-14 23:14:00 +0100"},
        {syn(AuditRule::Refused, found(NumberMatch{3, 1, -121, start - 3630}), start + 1), 1,
         "Refused" + from +
             "a number of key alice (776fe058), which is not valid before 2023-11-14 22:13:30 "
             "+0100"},
        // Within its dates, as any key: the first slot of its dates, and the last.
        {syn(AuditRule::Refused, found(NumberMatch{3, 2, -120, start - 3600})), 4,
         "Refused" + from +
             "a number of key alice (776fe058), connection 2 of 4 for a slot 3600 s behind the "
             "server's clock: the client's clock is 3588 to 3617 s behind"},
        {syn(AuditRule::Refused, found(NumberMatch{3, 1, 1, start + 30}), start + 29), 1,
         "Refused" + from +
             "a number of key alice (776fe058) for a slot 30 s ahead of the server's clock: the "
             "client's clock is 1 to 30 s ahead"},
        // Several numbers per key and slot.
        {syn(AuditRule::Admitted, found(NumberMatch{3, 3, 0, start})), 8,
         "Admitted" + from + "key alice (776fe058), connection 3 of 8, this slot"},
        {syn(AuditRule::Used, found(NumberMatch{1, 8, -1, start - 30})), 8,
         "Refused" + from +
             "a used number of key 1 (1a2b3c4d), connection 8 of 8: a replay, or a second "
             "connection in one slot"},
        {syn(AuditRule::Refused, found(NumberMatch{2, 1, 0, start})), 2,
         "Refused" + from +
             "a current number of key 2 (99aa00ff), connection 1 of 2 that the daemon had not "
             "published at that moment (as in the instant a slot begins, or while it withholds "
             "numbers after a clock step)"},
        // What an index that is still computing can tell.
        {syn(AuditRule::Refused, NumberLookup{std::nullopt, 4}), 1,
         "Refused" + from +
             "no key's number within 120 s of now (the daemon has not computed the rest of the "
             "hour yet): a wrong key, a scan, or a clock off by more than that"},
        {syn(AuditRule::Refused, NumberLookup{std::nullopt, 0}), 1,
         "Refused" + from +
             "no key's number in this slot (the daemon has not computed the rest of the hour "
             "yet): a wrong key, a scan, or a clock off by more than that"},
        {syn(AuditRule::Refused, NumberLookup{std::nullopt, std::nullopt}), 1,
         "Refused" + from +
             "a number that the daemon could not look up yet: it is still computing the keys' "
             "numbers"},
        {syn(AuditRule::Admitted, NumberLookup{std::nullopt, 4}), 1,
         "Admitted" + from +
             "a number that none of the port's keys makes within 120 s of now (the daemon has "
             "not computed the rest of the hour yet)"},
        {syn(AuditRule::Admitted, NumberLookup{std::nullopt, std::nullopt}), 1,
         "Admitted" + from +
             "a number that the daemon could not look up yet: it is still computing the keys' "
             "numbers"},
        {syn(AuditRule::Used, NumberLookup{std::nullopt, std::nullopt}), 1,
         "Refused" + from + "a used number: a replay, or a second connection in one slot"},
    };
    // Keys and timing stay the same for the whole table; the number of connections comes from the
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(audit_record(c.syn, {keys, timing, c.connections}).text, c.text);
    }
}

// Text from outside goes into a record as printable text.
TEST_F(AuditMessageTest, NamesAndAddressesArePrintable) {
    // The lone byte E9 is not valid UTF-8. A hex escape in a C++ literal takes in every hex digit
    // that follows it, so it stands at the end of the string here, as does the one in the address
    // below.
    const std::vector<KeyLabel> odd = {{"caf\xe9", "1a2b3c4d", {}, {}}};
    const AuditedSyn syn{
        AuditRule::Admitted, 22, "192.0.2.\xff", 50000, found(NumberMatch{1, 1, 0, start}), start};
    // Both bytes must come out as four visible characters, a backslash, an x and two upper-case
    // hex digits, which is why the backslashes are doubled in the expected literal. The name and
    // the address are escaped alike.
    EXPECT_EQ(audit_record(syn, {odd, {30, 10}, 1}).text,
              "Admitted 192.0.2.\\xFF port 50000 to port 22: key caf\\xE9 (1a2b3c4d), this slot");
}

// What journal fields and counts select a record by: its result, the key its text names, and
// one word for why it was refused.
TEST_F(AuditMessageTest, EachRecordTellsItsKeyAndWhyAsData) {
    const PortTiming timing{30, 10};
    // Same shape as in the test of dates above: 17 s into the slot unless a case needs another
    // moment.
    const auto syn = [](AuditRule rule, NumberLookup lookup, std::uint64_t now = start + 17) {
        return AuditedSyn{rule, 22, "192.0.2.7", 50000, lookup, now};
    };
    // Name and fingerprint as they stand in the fixture's list, at positions 1 and 3. A change to
    // those labels has to be made here too.
    const KeyId first{"1", "1a2b3c4d"}, alice{"alice", "776fe058"};
    const struct {
        AuditedSyn syn;
        std::optional<KeyId> key;
        // Empty exactly for the admitted cases. The dates win over the clock: a number two slots
        // ahead is Clock for key 1, which has no dates, but Expired for alice, whose dates end
        // before that slot starts.
        std::optional<Refusal> refusal;
        // Spelled out instead of derived from the enum, because the word goes into a journal field
        // that people may filter on; changing one has to fail here.
        std::string_view word;
    } cases[] = {
        {syn(AuditRule::Admitted, found(NumberMatch{1, 1, 0, start})), first, std::nullopt, ""},
        {syn(AuditRule::Admitted, unfound), std::nullopt, std::nullopt, ""},
        {syn(AuditRule::Used, found(NumberMatch{3, 1, 0, start})), alice, Refusal::Replay,
         "replay"},
        {syn(AuditRule::Used, unfound), std::nullopt, Refusal::Replay, "replay"},
        {syn(AuditRule::Refused, found(NumberMatch{1, 1, 2, start + 60})), first, Refusal::Clock,
         "clock"},
        {syn(AuditRule::Refused, found(NumberMatch{1, 1, 0, start})), first, Refusal::Unpublished,
         "unpublished"},
        {syn(AuditRule::Refused, found(NumberMatch{3, 1, 2, start + 60})), alice, Refusal::Expired,
         "expired"},
        {syn(AuditRule::Refused, found(NumberMatch{3, 1, -121, start - 3630}), start + 1), alice,
         Refusal::NotYetValid, "not-yet-valid"},
        {syn(AuditRule::Refused, unfound), std::nullopt, Refusal::Unknown, "unknown"},
        {syn(AuditRule::Refused, NumberLookup{std::nullopt, std::nullopt}), std::nullopt,
         Refusal::Unknown, "unknown"},
        // Refused before the number counted: the record names no key, whatever the number.
        {syn(AuditRule::Outside, found(NumberMatch{1, 1, 0, start})), std::nullopt,
         Refusal::Outside, "outside"},
        {syn(AuditRule::Mapped, found(NumberMatch{1, 1, 0, start})), std::nullopt, Refusal::Mapped,
         "mapped"},
    };
    for (const auto& c : cases) {
        const AuditRecord record = audit_record(c.syn, {keys, timing, 1});
        // This table holds no texts, so the record's own sentence identifies the failing case.
        SCOPED_TRACE(record.text);
        EXPECT_EQ(record.port, 22);
        EXPECT_EQ(record.source, "192.0.2.7");
        EXPECT_EQ(record.time, c.syn.now);
        // The rule alone decides this. An admitted SYN whose number no key matched still counts as
        // admitted, just without a key.
        EXPECT_EQ(record.admitted, c.syn.rule == AuditRule::Admitted);
        EXPECT_EQ(record.key, c.key);
        EXPECT_EQ(record.refusal, c.refusal);
        // Looks at the case's refusal, not the record's, so a record that wrongly lacks one fails
        // the comparison above without an empty optional being dereferenced here.
        EXPECT_EQ(c.refusal ? refusal_word(*c.refusal) : "", c.word);
    }
}

// A label keeps the key's place in the list and its name, but carries a fingerprint in place of
// the secret. dates_text and Key::active judge the same dates separately and must agree: wherever
// active is true the text is empty, and outside the dates it says something. Otherwise a record
// could blame the dates of a key that was in force.
TEST(KeyLabelTest, LabelsAndDatesOfKeys) {
    const std::vector<Key> keys = {{"1", "first", {}, {}}, {"alice", "second", 100, 200}};
    const auto labels = key_labels(keys);
    // Stops the test on a wrong count, since the lines below index into the list.
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0].name, "1");
    EXPECT_EQ(labels[0].fingerprint, key_fingerprint("first"));
    EXPECT_EQ(labels[1].fingerprint, key_fingerprint("second"));
    // A key without dates has nothing to report, even for a slot starting at 0.
    EXPECT_EQ(dates_text(labels[0], 0), "");
    // Both ends belong to the dates: with 100 and 200 given, slots starting at 100, 150 and 200
    // are all inside.
    for (const std::uint64_t slot_start : {100u, 150u, 200u}) {
        EXPECT_EQ(dates_text(labels[1], slot_start), "") << slot_start;
        EXPECT_EQ(keys[1].active(slot_start), true);
    }
    // One second beyond either end is already outside. The wording itself is checked in the record
    // texts above, where the time zone is fixed; this test sets none.
    EXPECT_NE(dates_text(labels[1], 99), "");
    EXPECT_NE(dates_text(labels[1], 201), "");
    EXPECT_FALSE(keys[1].active(99));
    EXPECT_FALSE(keys[1].active(201));
}

}  // namespace
}  // namespace halvoran
