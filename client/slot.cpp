#include "client/slot.h"

namespace halvoran::knock {

Knock knock_at(const SeqMac& mac, std::uint64_t now, std::uint32_t connection) {
    return {mac.calc(now, connection), mac.period() - now % mac.period()};
}

std::string unusable_message(const Knock& knock) {
    return "the number of the current time slot is 0, which a SYN cannot carry (the kernel would "
           "choose its own); the next slot starts in " +
           std::to_string(knock.seconds_left) + " s";
}

}  // namespace halvoran::knock
