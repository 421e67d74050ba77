// Lets a warning about something that may happen often out at most once per interval, and counts
// what happened in between, so that a flood of bad input costs one log line a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace halvoran {

class WarningLimit {
  public:
    using Clock = std::chrono::steady_clock;

    explicit WarningLimit(Clock::duration interval) : interval_(interval) {}

    // Counts `count` more occurrences at `now`; a count of 0 suits a caller that looks every
    // second. Returns how many occurred since the last warning, these included, when a warning
    // is due now, and 0 while it must wait: the first goes out at once, the next one an interval
    // after it at the earliest.
    std::uint64_t add(Clock::time_point now, std::uint64_t count);

  private:
    Clock::duration interval_;
    std::optional<Clock::time_point> last_;  // of the last warning
    std::uint64_t held_ = 0;
};

}  // namespace halvoran
