// The number of a slot that --print shows, and how long its time slot lasts.
#pragma once

#include <cstdint>

#include "common/mac.h"

namespace halvoran::knock {

struct Knock {
    std::uint32_t number;
    // Seconds from `now` until the next slot starts: 1 to the period.
    std::uint64_t seconds_left;
};

// The number of index `index` of the slot that holds `now` (0: the slot's first).
Knock knock_at(const SeqMac& mac, std::uint64_t now, std::uint32_t index = 0);

}  // namespace halvoran::knock
