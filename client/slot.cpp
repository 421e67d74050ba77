#include "client/slot.h"

#include <fmt/format.h>

namespace halvoran::knock {

Knock knock_at(const SeqMac& mac, std::uint64_t now) {
    return {mac.calc(now), mac.period() - now % mac.period()};
}

std::string unusable_message(const Knock& knock) {
    return fmt::format(
        "the number of the current time slot is 0, which a SYN cannot carry (the kernel would "
        "choose its own); the next slot starts in {} s",
        knock.seconds_left);
}

}  // namespace halvoran::knock
