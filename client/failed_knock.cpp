/*
 * Joins fixed advice with the slot arithmetic of one knock, whose time the caller supplies.
 */
#include "client/failed_knock.h"

#include "common/local_time.h"

namespace halvoran::knock {

// `period` divides here, so it must not be 0. The seconds left run from 1 to `period`: with a
// period of 30, a knock at 95 has 25 s left, one at 90 all 30.
std::string failed_knock_message(std::uint64_t knocked_at, std::uint64_t period) {
    return "the port did not open to the knock. Likely causes: a wrong key (or -P), or a key "
           "outside its dates on the server (not_before, not_after); a period other than the "
           "server's; a clock ahead of the server's (a knock then fails in the "
           "first seconds of its slot) or behind it by more than its tolerance; this slot's "
           "number already used (each number opens the port once); the port not protected, or "
           "its service down. Knocked at " +
           local_time(knocked_at) + " local time, with " +
           std::to_string(period - knocked_at % period) + " s left in its " +
           std::to_string(period) + " s slot";
}

}  // namespace halvoran::knock
