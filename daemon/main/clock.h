// The daemon's time: the wall clock that slots and numbers follow, the monotonic clock against
// which the wall clock's steps show, and the waits of the main loop. The program runs on the
// system's clocks; tests hand the main loop a clock that they move themselves.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "common/expected.h"

namespace halvoran {

class Clock {
  public:
    virtual ~Clock() = default;

    // Milliseconds since the Unix epoch on the wall clock, or why there are none ("Unable to
    // calculate epoch time: ..."): nothing sane can be published with such a clock.
    virtual Expected<std::uint64_t, std::string> wall_ms() = 0;
    // Milliseconds on a clock that nobody sets, from any start.
    virtual std::int64_t monotonic_ms() = 0;
    // Waits until one of `fds` is readable or `timeout` has passed, as poll does; a signal may
    // end the wait early.
    virtual void wait(std::span<pollfd> fds, std::chrono::milliseconds timeout) = 0;

    // Whole seconds of wall_ms().
    Expected<std::uint64_t, std::string> wall_s();
};

// The system's wall and monotonic clocks, and poll.
Clock& system_clock();

}  // namespace halvoran
