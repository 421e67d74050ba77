#include "daemon/main/wall_clock.h"

#include <utility>

namespace halvoran {

WallClockSteps::WallClockSteps(std::int64_t wall_ms, std::int64_t monotonic_ms)
    : distance_ms_(wall_ms - monotonic_ms) {}

std::optional<std::int64_t> WallClockSteps::step(std::int64_t wall_ms, std::int64_t monotonic_ms) {
    const std::int64_t distance = wall_ms - monotonic_ms;
    // Measured from the last look, so that slewing never adds up to a step.
    const std::int64_t change = distance - std::exchange(distance_ms_, distance);
    if (change > -threshold_ms && change < threshold_ms) return std::nullopt;
    return change;
}

}  // namespace halvoran
