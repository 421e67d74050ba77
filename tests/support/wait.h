// Waits on state, never for a fixed time: a condition polled until it holds, and the wall clock
// reaching a moment, such as one within a time slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace halvoran::testing {

// Polls `condition` every 20 ms until it holds or `timeout` passes; whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Returns once the wall clock reads `epoch_ms` (milliseconds since 1970) or later.
void wait_until_ms(std::uint64_t epoch_ms);

// Returns once the wall clock stands between `from_ms` and `to_ms` milliseconds (both included)
// into a slot of `period` seconds, this slot or a later one; returns the time it read then, in
// milliseconds since 1970.
std::uint64_t wait_for_slot_phase(std::uint64_t period, std::uint64_t from_ms, std::uint64_t to_ms);

}  // namespace halvoran::testing
