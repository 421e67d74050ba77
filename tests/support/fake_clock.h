// A clock that a test moves, for running the daemon's main loop in-process: the loop still
// reads the kernel's records and table notifications as they come, but its time passes only as
// far as the test lets it, so slot boundaries and clock steps happen when the test says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "daemon/main/clock.h"

namespace halvoran::testing {

class FakeClock final : public Clock {
  public:
    // Stands still at `wall_ms` (milliseconds since 1970) until the test lets it run.
    explicit FakeClock(std::uint64_t wall_ms);

    Expected<std::uint64_t, std::string> wall_ms() override;
    std::int64_t monotonic_ms() override;
    // Polls `fds` for a moment of real time, so that whatever the kernel queued is read, then
    // moves both clocks on by `timeout`, or as far as the test allows when that is less. Nothing
    // moves while an fd is readable, as poll returns early then.
    void wait(std::span<pollfd> fds, std::chrono::milliseconds timeout) override;

    // Lets the waits move the wall clock on until it reads `wall_ms`, and returns at once.
    void run_until(std::uint64_t wall_ms);
    // As run_until, and returns once the clock got there, or false after `timeout` of real time.
    // Unless `wall_ms` is a whole second, every pass of the loop up to it is done by then: the
    // loop waits for whole seconds, and acts at the start of each.
    bool advance_to(std::uint64_t wall_ms,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sets the wall clock by `delta_ms`, as an administrator or NTP's step would: the monotonic
    // clock and what the test allowed in it stay.
    void step(std::int64_t delta_ms);

    // The wall clock now, as the test sees it.
    std::uint64_t now_ms();

  private:
    std::mutex mutex_;
    std::condition_variable moved_;
    std::uint64_t wall_ms_;
    std::int64_t monotonic_ms_ = 0;
    std::int64_t allowed_ms_ = 0;  // on the monotonic clock
};

}  // namespace halvoran::testing
