// The warning limit over an injected clock: the first warning at once, then at most one an
// interval, each with everything counted since the last.
#include "daemon/audit/warning_limit.h"

#include <gtest/gtest.h>

namespace halvoran {
namespace {

using namespace std::chrono_literals;

TEST(WarningLimitTest, LetsOneWarningOutAnIntervalWithTheCountSinceTheLast) {
    const WarningLimit::Clock::time_point start{};
    WarningLimit limit(60s);
    const struct {
        std::chrono::seconds at;
        std::uint64_t count;
        std::uint64_t warned;
    } steps[] = {
        {0s, 0, 0},    // nothing happened: nothing to say
        {5s, 1, 1},    // the first one goes out at once
        {6s, 3, 0},    // held back
        {30s, 0, 0},   // a look in between says nothing
        {64s, 2, 0},   // not yet an interval since the warning at 5 s
        {65s, 0, 5},   // an interval has passed: the held ones, without a new one
        {70s, 0, 0},   // everything told
        {200s, 0, 0},  // a quiet interval
        {201s, 4, 4},  // after a quiet interval, at once again
        {202s, 1, 0},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(limit.add(start + step.at, step.count), step.warned) << step.at.count() << " s";
    }
}

}  // namespace
}  // namespace halvoran
