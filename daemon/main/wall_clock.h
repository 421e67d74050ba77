// Notices when the wall clock is set: its distance from the monotonic clock changes only then
// (NTP's slewing moves it by half a millisecond a second at most).
#pragma once

#include <cstdint>
#include <optional>

namespace halvoran {

class WallClockSteps {
  public:
    // A change of the distance by this much or more is a step. Smaller steps cannot make a
    // number outlive the record of its use: that record lives a tolerance longer.
    static constexpr std::int64_t threshold_ms = 100;

    // Starts from a wall and a monotonic reading, in milliseconds.
    WallClockSteps(std::int64_t wall_ms, std::int64_t monotonic_ms);

    // The step since the last look, in milliseconds (negative when the clock went back), if
    // there was one.
    std::optional<std::int64_t> step(std::int64_t wall_ms, std::int64_t monotonic_ms);

  private:
    std::int64_t distance_ms_;
};

}  // namespace halvoran
