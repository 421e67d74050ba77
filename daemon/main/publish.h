// One pass of the main loop: publishes each port's sequence numbers once per time slot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "daemon/config/config.h"
#include "daemon/error.h"
#include "daemon/main/apply.h"

namespace halvoran {

// Where a port stands at a given second: the start of its current slot moved back by the
// tolerance, and how long a number published now must live (until the tolerance after the
// slot has passed).
struct SlotWindow {
    std::uint64_t start;
    std::uint64_t timeout;
};
SlotWindow slot_window(const PortTiming& timing, std::uint64_t now);

using AddSequence =
    std::function<Result<>(std::uint32_t seq, std::uint16_t port, std::uint64_t timeout)>;

// For each port with a window start it has not published yet (as recorded in last_published),
// adds the number of every key for `now`. A failed addition goes to standard error and is not
// retried within the slot.
void publish_pass(const Config& config, const Authenticators& authenticators, std::uint64_t now,
                  std::map<std::uint16_t, std::uint64_t>& last_published, const AddSequence& add);

}  // namespace halvoran
