/*
 * Checks the answer to the question which key, slot and connection a knock number belongs to, and
 * whether it was valid at a given time. The tests compute real numbers with SeqMac, ask
 * explain_number about them and compare the status and both output streams. Times are constants
 * and the fixture sets the time zone, so the dates in the answers don't depend on the machine. A
 * number that is found gives status 0, valid or not; an unknown number, a port without keys and an
 * unconfigured port give 1.
 */
#include "daemon/main/explain.h"

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fingerprint.h"
#include "common/mac.h"
#include "daemon/config/mapping.h"
#include "tests/support/time_zone.h"

namespace halvoran {
namespace {

// 1700000010 is 56666667 times 30, so the slot runs from here up to 1700000040. Expected dates and
// distances below are worked out from this value and `at`; changing either one means recomputing
// them all.
constexpr std::uint64_t start = 1'700'000'010;  // a slot of 30 s starts here
constexpr std::uint64_t at = start + 17;

// Asks its questions of one small configuration that covers three kinds of port: 22 with two keys
// of its own, 23 that falls back to global's key, and 24 whose empty list leaves it without a key
// in spite of global's.
class ExplainTest : public ::testing::Test {
  protected:
    struct Answer {
        int status;
        std::string out;
        std::string err;
    };
    // `now` matters only when the question has no time of its own. Its default of 0 lies far from
    // the slots used here, so an answer that wrongly took it would not match.
    Answer explain(const Explain& question, std::uint64_t now = 0, std::uint32_t connections = 1) {
        auto config = parse_config(
            "global: {psk: global-key}\n"
            "ports:\n  22: {psk: [first-key, second-key]}\n  23: {}\n  24: {psk: []}\n");
        EXPECT_TRUE(config) << config.error().message;
        // Set after parsing, so one YAML text serves both the tests with a single number per slot
        // and the one with several.
        config->ports[22].connections = connections;
        std::ostringstream out, err;
        const int status = explain_number(*config, question, now, out, err);
        return {status, out.str(), err.str()};
    }

    testing::TimeZone zone_{"<+01>-1"};  // one hour east of UTC, with no tz database needed
};

std::uint32_t number_of(const std::string& key, std::uint16_t port, std::uint64_t time) {
    // The 30 must equal the period that the configurations here end up with. They set none, and
    // the answers show slots of 30 s; with another period the numbers would belong to other slots
    // and not be found.
    return SeqMac(key, port, 30).calc(time);
}

TEST_F(ExplainTest, SaysWhichKeyAndSlotANumberBelongsTo) {
    const std::string first = key_fingerprint("first-key");
    const std::string second = key_fingerprint("second-key");
    const std::string at_text = "at 2023-11-14 23:13:47 +0100 (1700000027): ";
    struct Case {
        const char* what;
        std::uint16_t port;
        std::uint32_t number;
        std::string out;
    };
    // Both of port 22's keys are used, so the answers must tell "key 1 of 2" from "key 2 of 2". A
    // number stays valid for 10 s after its slot: this one until 1700000010 + 30 + 10 =
    // 1700000050.
    const std::uint32_t this_slot = number_of("second-key", 22, start);
    // Begins at 1699999980 and is valid until 1700000020, which is 7 s before `at`. The number of
    // the slot just before can thus already be expired.
    const std::uint32_t previous = number_of("first-key", 22, start - 30);
    // Begins at 1700000070, 43 s after `at`. Numbers of future slots are recognised too, which
    // helps to spot a client whose clock runs ahead.
    const std::uint32_t ahead = number_of("first-key", 22, start + 60);
    // 3600 s are 120 slots of 30 s, the farthest slot back that the tests expect to be found. It
    // began 3600 + 17 = 3617 s before `at`, and its number expired 40 s after that beginning,
    // hence 3577 s.
    const std::uint32_t hour_back = number_of("second-key", 22, start - 3600);
    // Port 23 has no psk of its own, so global's key is counted as its single key, "key 1 of 1".
    const std::uint32_t global = number_of("global-key", 23, start);
    const Case cases[] = {
        {"this slot", 22, this_slot,
         fmt::format("port 22, number {}: key 2 of 2 ({})\n"
                     "slot: from 2023-11-14 23:13:30 +0100 (1700000010) for 30 s; its number is "
                     "valid until 2023-11-14 23:14:10 +0100 (1700000050)\n",
                     this_slot, second) +
             at_text + "this slot, which began 17 s earlier; its number was valid\n"},
        {"the previous slot, its tolerance over", 22, previous,
         fmt::format("port 22, number {}: key 1 of 2 ({})\n"
                     "slot: from 2023-11-14 23:13:00 +0100 (1699999980) for 30 s; its number is "
                     "valid until 2023-11-14 23:13:40 +0100 (1700000020)\n",
                     previous, first) +
             at_text +
             "the previous slot, which began 47 s earlier; its number had expired 7 s "
             "earlier\n"},
        {"two slots ahead", 22, ahead,
         fmt::format("port 22, number {}: key 1 of 2 ({})\n"
                     "slot: from 2023-11-14 23:14:30 +0100 (1700000070) for 30 s; its number is "
                     "valid until 2023-11-14 23:15:10 +0100 (1700000110)\n",
                     ahead, first) +
             at_text + "2 slots ahead, which begins 43 s later; its number was not valid yet\n"},
        {"an hour back", 22, hour_back,
         fmt::format("port 22, number {}: key 2 of 2 ({})\n"
                     "slot: from 2023-11-14 22:13:30 +0100 (1699996410) for 30 s; its number is "
                     "valid until 2023-11-14 22:14:10 +0100 (1699996450)\n",
                     hour_back, second) +
             at_text +
             "120 slots back, which began 3617 s earlier; its number had expired 3577 "
             "s earlier\n"},
        {"global's key", 23, global,
         fmt::format("port 23, number {}: key 1 of 1 ({})\n"
                     "slot: from 2023-11-14 23:13:30 +0100 (1700000010) for 30 s; its number is "
                     "valid until 2023-11-14 23:14:10 +0100 (1700000050)\n",
                     global, key_fingerprint("global-key")) +
             at_text + "this slot, which began 17 s earlier; its number was valid\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = explain({c.port, c.number, at});
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(answer.out, c.out);
        EXPECT_EQ(answer.err, "");
    }
}

TEST_F(ExplainTest, ANumberOfNoKeyWithinAnHourIsNotFound) {
    struct Case {
        const char* what;
        std::uint16_t port;
        std::uint32_t number;
    };
    // The first number lies 121 slots back, one more than the farthest slot found in the test
    // above, so the two cases together fix the edge of the search. The other two show that a
    // number is bound to both key and port: port 22 has its own keys and does not try global's,
    // and first-key is no key of port 23.
    const Case cases[] = {
        {"a slot beyond the hour", 22, number_of("first-key", 22, start - 3630)},
        {"another port's number", 22, number_of("global-key", 23, start)},
        {"another port's key", 23, number_of("first-key", 22, start)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = explain({c.port, c.number, at});
        // Not finding the number is still an answer: it goes to `out` and `err` stays empty, but
        // the status is 1, so a script can tell it from a match.
        EXPECT_EQ(answer.status, 1);
        EXPECT_EQ(answer.out,
                  fmt::format("port {}, number {}: no key's number within an hour of 2023-11-14 "
                              "23:13:47 +0100 (1700000027): a wrong key or port, a scan, or a "
                              "clock more than an hour off\n",
                              c.port, c.number));
        EXPECT_EQ(answer.err, "");
    }
}

TEST_F(ExplainTest, WithoutAtTheTimeIsNow) {
    const std::uint32_t number = number_of("first-key", 22, start);
    // The question carries no time, so `now` takes its place: 3 s into the slot gives "3 s
    // earlier".
    const auto answer = explain({22, number, std::nullopt}, start + 3);
    EXPECT_EQ(answer.status, 0);
    EXPECT_NE(answer.out.find("at 2023-11-14 23:13:33 +0100 (1700000013): this slot, which began "
                              "3 s earlier"),
              std::string::npos)
        << answer.out;
}

// With several numbers per key and slot, the answer says which one the number is.
TEST_F(ExplainTest, NamesTheConnectionWhenASlotHasSeveral) {
    // calc counts connections from 0 while the answer counts from 1, so index 2 is "connection 3
    // of 4".
    const std::uint32_t number = SeqMac("second-key", 22, 30).calc(start, 2);
    const auto answer = explain({22, number, at}, 0, 4);
    EXPECT_EQ(answer.status, 0);
    // Only the first line names the connection, so the comparison stops at the first line feed.
    EXPECT_EQ(answer.out.substr(0, answer.out.find('\n')),
              fmt::format("port 22, number {}: key 2 of 2 ({}), connection 3 of 4", number,
                          key_fingerprint("second-key")));
    // One number per slot: the number of connection 3 is no number of the port's.
    EXPECT_EQ(explain({22, number, at}).status, 1);
}

TEST_F(ExplainTest, APortWithoutKeysOrNotConfiguredIsAnError) {
    // The number 1 is arbitrary, as the port fails before any number could match. Unlike a number
    // that is not found, these messages go to `err` and leave `out` empty.
    const auto absent = explain({25, 1, at});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.out, "");
    EXPECT_EQ(absent.err, "port 25 is not in the configuration\n");
    const auto keyless = explain({24, 1, at});
    EXPECT_EQ(keyless.status, 1);
    EXPECT_EQ(keyless.out, "");
    EXPECT_EQ(keyless.err, "port 24 has no key (psk: []): no number opens it\n");
}

// A key's number for a slot outside its dates opens nothing: the answer never calls it valid.
TEST_F(ExplainTest, ANumberOutsideItsKeysDatesIsNeverValid) {
    // The dates are in UTC, the answers in local time, one hour later. The old key ends at
    // 1699999980, 30 s before `start`. The new key begins at 1700000040, just where the slot of
    // `start` ends, so that slot lies wholly outside both keys' dates.
    auto config = parse_config(
        "ports:\n  22:\n    psk:\n"
        "      - {name: old, psk: old-key, not_after: \"2023-11-14T22:13:00Z\"}\n"
        "      - {name: new, psk: new-key, not_before: \"2023-11-14T22:14:00Z\"}\n");
    ASSERT_TRUE(config) << config.error().message;
    const std::string at_text = "at 2023-11-14 23:13:47 +0100 (1700000027): ";
    const std::string outside = "the slot lies outside the key's dates";
    // The parts of an answer that depend on the key's dates: `key` ends the first line, `validity`
    // the slot's line, and `from` follows the "at ...:" text.
    struct Case {
        const char* what;
        std::uint32_t number;
        std::string key;
        std::string validity;
        std::string from;
    };
    // Keys with a name are shown by it instead of their position, "key old of 2". For a slot
    // already begun the last line says "was not valid" with the reason, for one ahead "is never
    // valid". The last case is the counterpart: its slot begins at 1700000070, after not_before,
    // so it gets the usual wording and no remark on dates.
    const Case cases[] = {
        {"expired", number_of("old-key", 22, start),
         "key old of 2 (" + key_fingerprint("old-key") +
             "), which expired on 2023-11-14 23:13:00 +0100",
         "its number is never valid: " + outside,
         "this slot, which began 17 s earlier; its number was not valid: " + outside},
        {"expired, ahead", number_of("old-key", 22, start + 60),
         "key old of 2 (" + key_fingerprint("old-key") +
             "), which expired on 2023-11-14 23:13:00 +0100",
         "its number is never valid: " + outside,
         "2 slots ahead, which begins 43 s later; its number is never valid"},
        {"not valid yet", number_of("new-key", 22, start),
         "key new of 2 (" + key_fingerprint("new-key") +
             "), which is not valid before 2023-11-14 23:14:00 +0100",
         "its number is never valid: " + outside,
         "this slot, which began 17 s earlier; its number was not valid: " + outside},
        {"valid from the next slot on", number_of("new-key", 22, start + 60),
         "key new of 2 (" + key_fingerprint("new-key") + ")",
         "its number is valid until 2023-11-14 23:15:10 +0100 (1700000110)",
         "2 slots ahead, which begins 43 s later; its number was not valid yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ostringstream out, err;
        // The status is 0 even for a number that is never valid: its key and slot were found,
        // which is what was asked.
        EXPECT_EQ(explain_number(*config, {22, c.number, at}, 0, out, err), 0);
        const std::string answer = out.str();
        // Each piece is searched for together with its closing line feed, so extra words at the
        // end of a line fail the test as well.
        EXPECT_NE(answer.find(fmt::format("number {}: {}\n", c.number, c.key)), std::string::npos)
            << answer;
        EXPECT_NE(answer.find(" for 30 s; " + c.validity + "\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find(at_text + c.from + "\n"), std::string::npos) << answer;
        // "was not valid" does not contain "was valid", so this catches only an answer that calls
        // the number valid.
        EXPECT_EQ(answer.find("was valid"), std::string::npos) << answer;
    }
}

}  // namespace
}  // namespace halvoran
