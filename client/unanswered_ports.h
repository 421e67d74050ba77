// The ports that left a knock of the forwarder or the SOCKS front unanswered a moment ago, so
// that local connections in the same second get the same answer at once rather than a knock of
// their own, which would wait its whole timeout for the same silence.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "client/knock_failure.h"

namespace halvoran::knock {

// How long an unanswered knock stands for the port's answer.
inline constexpr std::chrono::seconds unanswered_for{1};

// Shared by the threads of the local connections, each with the time it sees.
class UnansweredPorts {
  public:
    using Clock = std::chrono::steady_clock;

    // The failure of the knock at `identity` that went unanswered less than unanswered_for
    // before `now`; none otherwise.
    std::optional<KnockFailure> lately(const std::string& identity, Clock::time_point now) const;
    // Remembers `failure` of the knock at `identity` that ended at `now`, if it went unanswered.
    void remember(const std::string& identity, const KnockFailure& failure, Clock::time_point now);

  private:
    struct Silence {
        Clock::time_point at;
        KnockFailure failure;
    };

    mutable std::mutex mutex_;  // guards the map below
    std::map<std::string, Silence> silences_;
};

}  // namespace halvoran::knock
