#include "client/slot.h"

#include <gtest/gtest.h>

namespace halvoran::knock {
namespace {

TEST(SlotTest, SecondsLeftCountToTheNextMultipleOfThePeriod) {
    struct Case {
        std::uint64_t period;
        std::uint64_t now;
        std::uint64_t seconds_left;
    };
    const Case cases[] = {
        {30, 1699999980, 30},  // first second of a slot: all of it is left
        {30, 1699999981, 29},
        {30, 1700000009, 1},  // last second of the slot
        {30, 0, 30},
        {1, 1700000000, 1},  // every second is a slot
        {86400, 1700000000, 86400 - 1700000000 % 86400},
        {7, UINT64_MAX, 7 - UINT64_MAX % 7},  // no overflow at the end of time
    };
    for (const auto& c : cases) {
        const SeqMac mac("secret", 22, c.period);
        EXPECT_EQ(knock_at(mac, c.now).seconds_left, c.seconds_left) << c.period << " " << c.now;
    }
}

TEST(SlotTest, TheNumberIsTheSlotsSequenceNumber) {
    const SeqMac mac("secret", 22, 30);
    for (std::uint64_t now : {0ull, 29ull, 1699999979ull, 1699999980ull, 1700000009ull}) {
        EXPECT_EQ(knock_at(mac, now).number, mac.calc(now)) << now;
    }
    EXPECT_EQ(knock_at(mac, 1700000000).number, 1625671001u);
}

}  // namespace
}  // namespace halvoran::knock
