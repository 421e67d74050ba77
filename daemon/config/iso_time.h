// The dates and times that bound a key's use, as the configuration writes them: ISO 8601 dates
// and date-times.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvoran {

// What a date without a time stands for: a key's first day counts from its first second, its
// last day until its last second, so that both days belong to the key.
enum class DaySecond { First, Last };

// Unix seconds of "2027-01-31" (the day's first or last second in UTC, as `day_second` says),
// "2027-01-31T18:00" and "2027-01-31T18:00:00" (UTC), or either with an offset: "Z", "+01:00",
// "+0100" or "+01". None for any other text, a day or time that does not exist (2027-02-29,
// 24:00, a leap second), a year outside 1970 to 9999, or a time before 1970 in UTC.
std::optional<std::uint64_t> parse_iso_time(std::string_view text, DaySecond day_second);

}  // namespace halvoran
