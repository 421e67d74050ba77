/*
 * Polls conditions against the steady clock, which clock changes do not affect, and waits for
 * moments on the wall clock, which is the one time slots are counted on.
 */
#include "tests/support/wait.h"

#include <time.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "common/mac.h"

namespace halvoran::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before the deadline, so it runs at least once even with a zero
    // timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void wait_until_ms(std::uint64_t epoch_ms) {
    // An absolute wait on the wall clock ends when the clock reads the moment, also when it was
    // set meanwhile.
    const timespec at{static_cast<time_t>(epoch_ms / 1000),
                      static_cast<long>(epoch_ms % 1000 * 1'000'000)};
    while (true) {
        const int error = clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr);
        if (error == 0) return;
        if (error != EINTR) throw std::runtime_error("clock_nanosleep failed");
    }
}

std::uint64_t wait_for_slot_phase(std::uint64_t period, std::uint64_t from_ms,
                                  std::uint64_t to_ms) {
    const std::uint64_t slot_ms = period * 1000;
    if (from_ms > to_ms || to_ms >= slot_ms) throw std::invalid_argument("no such phase");
    while (true) {
        const std::uint64_t now = epoch_now_ms().value();
        const std::uint64_t phase = now % slot_ms;
        if (phase >= from_ms && phase <= to_ms) return now;
        const std::uint64_t slot_start = now - phase;
        // With a 30 s period, a window from 5000 to 10000 and a phase of 12000, the wait ends at
        // 35000 from the slot's start, 23 s later. The loop then reads the clock again, as a late
        // wake-up may miss the window.
        wait_until_ms(slot_start + from_ms + (phase < from_ms ? 0 : slot_ms));
    }
}

}  // namespace halvoran::testing
