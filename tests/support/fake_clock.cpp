/*
 * Keeps a wall and a monotonic time that advance together inside wait, up to a limit that
 * run_until raises; step shifts the wall time alone. The loop's thread calls wait while the test's
 * thread sets the limit and may sleep on moved_, so one mutex guards both times and the limit.
 */
#include "tests/support/fake_clock.h"

#include <algorithm>

namespace halvoran::testing {
namespace {

// Long enough for the kernel's messages to arrive, short enough that a loop whose time the test
// holds still keeps turning.
constexpr std::chrono::milliseconds real_poll(10);

}  // namespace

FakeClock::FakeClock(std::uint64_t wall_ms) : wall_ms_(wall_ms) {}

Expected<std::uint64_t, std::string> FakeClock::wall_ms() {
    const std::lock_guard lock(mutex_);
    return wall_ms_;
}

std::int64_t FakeClock::monotonic_ms() {
    const std::lock_guard lock(mutex_);
    return monotonic_ms_;
}

void FakeClock::wait(std::span<pollfd> fds, std::chrono::milliseconds timeout) {
    const auto real = std::min(timeout, real_poll);
    if (poll(fds.data(), fds.size(), static_cast<int>(real.count())) > 0) return;
    const std::lock_guard lock(mutex_);
    // With 5000 allowed, 4700 reached and a timeout of 1000, both clocks move by 300.
    const std::int64_t moved =
        std::clamp<std::int64_t>(allowed_ms_ - monotonic_ms_, 0, timeout.count());
    monotonic_ms_ += moved;
    wall_ms_ += static_cast<std::uint64_t>(moved);
    moved_.notify_all();
}

void FakeClock::run_until(std::uint64_t wall_ms) {
    const std::lock_guard lock(mutex_);
    if (wall_ms <= wall_ms_) return;
    // Turns the wall time into a monotonic limit, which a later step leaves alone. The maximum
    // keeps a farther limit already granted.
    allowed_ms_ =
        std::max(allowed_ms_, monotonic_ms_ + static_cast<std::int64_t>(wall_ms - wall_ms_));
}

bool FakeClock::advance_to(std::uint64_t wall_ms, std::chrono::milliseconds timeout) {
    run_until(wall_ms);
    std::unique_lock lock(mutex_);
    return moved_.wait_for(lock, timeout, [&] { return wall_ms_ >= wall_ms; });
}

void FakeClock::step(std::int64_t delta_ms) {
    const std::lock_guard lock(mutex_);
    wall_ms_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(wall_ms_) + delta_ms);
}

std::uint64_t FakeClock::now_ms() {
    const std::lock_guard lock(mutex_);
    return wall_ms_;
}

}  // namespace halvoran::testing
