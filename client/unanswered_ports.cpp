// Remembers, per port, a knock that went unanswered, for the connections of the next second.
#include "client/unanswered_ports.h"

namespace halvoran::knock {

std::optional<KnockFailure> UnansweredPorts::lately(const std::string& identity,
                                                    Clock::time_point now) const {
    const std::lock_guard lock(mutex_);
    const auto silence = silences_.find(identity);
    if (silence == silences_.end() || now >= silence->second.at + unanswered_for) {
        return std::nullopt;
    }
    return silence->second.failure;
}

void UnansweredPorts::remember(const std::string& identity, const KnockFailure& failure,
                               Clock::time_point now) {
    if (failure.kind != KnockFailure::Kind::not_answered) return;
    const std::lock_guard lock(mutex_);
    // Old silences go, so that a SOCKS front that meets many ports keeps only the recent ones.
    std::erase_if(silences_,
                  [&](const auto& old) { return now >= old.second.at + unanswered_for; });
    silences_.insert_or_assign(identity, Silence{now, failure});
}

}  // namespace halvoran::knock
