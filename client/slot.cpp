/*
 * Pairs a slot's number with its remaining seconds: with period 30, now 95 leaves 30 - 5 = 25.
 */
#include "client/slot.h"

namespace halvoran::knock {

Knock knock_at(const SeqMac& mac, std::uint64_t now, std::uint32_t index) {
    return {mac.calc(now, index), mac.period() - now % mac.period()};
}

}  // namespace halvoran::knock
