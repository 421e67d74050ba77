#include "client/failed_knock.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/time_zone.h"

namespace halvoran::knock {
namespace {

// Local time is the process's time zone: fixed here, so that the text is known.
class FailedKnockTest : public ::testing::Test {
  private:
    testing::TimeZone zone_{"CET-1"};  // one hour east of UTC, without summer time
};

// The server publishes a slot's numbers when the slot begins on its own clock and keeps them for
// `tolerance` seconds after the slot: a client behind by that much gets in, a client ahead fails
// early in each slot of its own clock.
TEST_F(FailedKnockTest, NamesTheLikelyCausesAndTheFactsOfTheKnock) {
    EXPECT_EQ(failed_knock_message(1700000000, 30),
              "the port did not open to the knock. Likely causes: a wrong key (or -P), or a key "
              "outside its dates on the server (not_before, not_after); a period other than the "
              "server's; a clock ahead of the server's (a knock then fails in the "
              "first seconds of its slot) or behind it by more than its tolerance; this slot's "
              "number already used (each number opens the port once); the port not protected, or "
              "its service down. Knocked at 2023-11-14 23:13:20 +0100 local time, with 10 s left "
              "in its 30 s slot");
}

TEST_F(FailedKnockTest, TheSecondsLeftAndThePeriodAreThoseOfTheKnock) {
    struct Case {
        std::uint64_t knocked_at;
        std::uint64_t period;
        const char* facts;
    };
    const Case cases[] = {
        {1699999980, 30, "23:13:00 +0100 local time, with 30 s left in its 30 s slot"},  // first
        {1700000009, 30, "23:13:29 +0100 local time, with 1 s left in its 30 s slot"},   // last
        {1700000000, 1, "23:13:20 +0100 local time, with 1 s left in its 1 s slot"},
        {1700000000, 86400, "23:13:20 +0100 local time, with 6400 s left in its 86400 s slot"},
    };
    for (const auto& c : cases) {
        const std::string message = failed_knock_message(c.knocked_at, c.period);
        EXPECT_TRUE(message.ends_with(c.facts)) << message;
    }
}

}  // namespace
}  // namespace halvoran::knock
