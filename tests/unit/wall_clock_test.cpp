/*
 * Feeds one WallClockSteps a run of paired clock readings, in which each case is measured against
 * the reading before it, so the order of the table matters.
 */
#include "daemon/main/wall_clock.h"

#include <gtest/gtest.h>

namespace halvoran {
namespace {

// Readings in milliseconds, one second apart on the monotonic clock, and what they tell.
TEST(WallClockStepsTest, TellsStepsOfTheWallClockAgainstTheMonotonicOne) {
    struct Case {
        const char* what;
        std::int64_t wall_ms;
        std::optional<std::int64_t> step;
    };
    WallClockSteps steps(1'700'000'000'000, 5'000);
    // A step is the wall clock's change less the monotonic one's: from ...565902 to ...566802 is
    // 900 ms, less 1000 gives -100. The 99 ms lost just before are not added in.
    const Case cases[] = {
        {"a second on both clocks", 1'700'000'001'000, std::nullopt},
        {"slewing by half a millisecond", 1'700'000'002'000 + 1, std::nullopt},
        {"back by 40 s", 1'699'999'963'001, -40'000},
        {"steady again", 1'699'999'964'001, std::nullopt},
        {"forward by an hour", 1'700'003'565'001, 3'600'000},
        {"back by 99 ms: below the threshold", 1'700'003'565'902, std::nullopt},
        {"back by 100 ms", 1'700'003'566'802, -100},
    };
    std::int64_t monotonic = 5'000;
    for (const auto& c : cases) {
        monotonic += 1'000;
        EXPECT_EQ(steps.step(c.wall_ms, monotonic), c.step) << c.what;
    }
}

}  // namespace
}  // namespace halvoran
