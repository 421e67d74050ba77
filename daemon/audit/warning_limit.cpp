/*
 * Adds occurrences to a pending count and hands it over, resetting it, once the interval allows.
 */
#include "daemon/audit/warning_limit.h"

#include <utility>

namespace halvoran {

std::uint64_t WarningLimit::add(Clock::time_point now, std::uint64_t count) {
    held_ += count;
    if (held_ == 0 || (last_ && now - *last_ < interval_)) return 0;
    last_ = now;
    return std::exchange(held_, 0);
}

}  // namespace halvoran
