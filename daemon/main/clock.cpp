/*
 * Gives the daemon its time from the operating system, through one process-wide clock object that
 * reads wall and monotonic time and waits with poll.
 */
#include "daemon/main/clock.h"

#include <time.h>

#include "common/mac.h"

namespace halvoran {
namespace {

class SystemClock final : public Clock {
  public:
    Expected<std::uint64_t, std::string> wall_ms() override { return epoch_now_ms(); }

    std::int64_t monotonic_ms() override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Whole milliseconds, rounded down: 5 s and 1,999,999 ns give 5001.
        return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    }

    void wait(std::span<pollfd> fds, std::chrono::milliseconds timeout) override {
        // The result of poll is dropped, so callers have to look at revents.
        poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    }
};

}  // namespace

Expected<std::uint64_t, std::string> Clock::wall_s() {
    auto ms = wall_ms();
    if (!ms) return std::move(ms).error();
    return *ms / 1000;
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace halvoran
