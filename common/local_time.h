// Times as people compare clocks: the local time with its offset from UTC.
#pragma once

#include <cstdint>
#include <string>

namespace halvoran {

// "2026-12-16 10:00:30 +0100", or "Unix time N" where the local time cannot be shown (a time
// out of the calendar's range).
std::string local_time(std::uint64_t unix_seconds);

}  // namespace halvoran
