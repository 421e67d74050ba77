// The number a knock carries now, and how long its time slot lasts.
#pragma once

#include <cstdint>
#include <string>

#include "common/mac.h"

namespace halvoran::knock {

struct Knock {
    std::uint32_t number;
    // Seconds from `now` until the next slot starts: 1 to the period.
    std::uint64_t seconds_left;
};

// The number of the slot's connection `connection` (0 for the first).
Knock knock_at(const SeqMac& mac, std::uint64_t now, std::uint32_t connection = 0);

// A SYN cannot carry 0: the kernel reads an initial sequence number of 0 as "choose one".
inline bool usable(const Knock& knock) { return knock.number != 0; }

// Why a knock with the number 0 is not made, and when the next slot starts.
std::string unusable_message(const Knock& knock);

}  // namespace halvoran::knock
