/*
 * Converts an ISO 8601 date or date-time to Unix seconds without consulting the system's time
 * zone. A small reader consumes the text from the front, and each field is range-checked before
 * the next is read. The date becomes a day count, to which the time of day is added and from which
 * the offset is taken. A date alone is answered early with the first or last second of its day.
 */
#include "daemon/config/iso_time.h"

#include <cstddef>

namespace halvoran {
namespace {

constexpr std::int64_t seconds_per_day = 86400;

// Reads `text` from the front, one fixed-width field at a time.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Takes exactly `count` ASCII digits, so signs, blanks and shorter fields fail. On failure the
    // text stays unconsumed. The widths used here, 2 and 4, cannot overflow an int.
    std::optional<int> digits(std::size_t count) {
        if (text_.size() < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (text_[i] < '0' || text_[i] > '9') return std::nullopt;
            value = value * 10 + (text_[i] - '0');
        }
        text_.remove_prefix(count);
        return value;
    }

    bool skip(char c) {
        if (text_.empty() || text_.front() != c) return false;
        text_.remove_prefix(1);
        return true;
    }

    bool done() const { return text_.empty(); }

  private:
    std::string_view text_;
};

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil), without the C library's time zone.
std::int64_t days_from_civil(int year, int month, int day) {
    // January and February count towards the year before, which puts the leap day at the end of
    // the counted year.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = y / 400;  // years from 1969 on: never negative
    const std::int64_t year_of_era = y - era * 400;
    // Day of a year that starts on 1 March: 1 March gives 0, 31 January 336 and 1 February 337.
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // For 1970-01-01 the era is 4 and the day of the era 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

// "Z", "+01:00", "+0100", "+01", "-05:30": seconds east of UTC.
std::optional<std::int64_t> offset(Reader& reader) {
    if (reader.skip('Z')) return 0;
    int sign = 1;
    if (reader.skip('-')) {
        sign = -1;
    } else if (!reader.skip('+')) {
        return std::nullopt;
    }
    const auto hours = reader.digits(2);
    if (!hours || *hours > 23) return std::nullopt;
    int minutes = 0;
    if (!reader.done()) {
        // The colon is optional, so its result is ignored. "+01:" still fails, because two digits
        // must follow once anything stands after the hours.
        reader.skip(':');
        const auto read = reader.digits(2);
        if (!read || *read > 59) return std::nullopt;
        minutes = *read;
    }
    // The sign covers the minutes too: "-05:30" is -19800.
    return sign * (*hours * 3600 + minutes * 60);
}

}  // namespace

std::optional<std::uint64_t> parse_iso_time(std::string_view text, DaySecond day_second) {
    Reader reader(text);
    const auto year = reader.digits(4);
    if (!year || *year < 1970 || !reader.skip('-')) return std::nullopt;
    const auto month = reader.digits(2);
    if (!month || *month < 1 || *month > 12 || !reader.skip('-')) return std::nullopt;
    const auto day = reader.digits(2);
    // The month has been checked by now, as days_in_month uses it as an index.
    if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
    const std::int64_t midnight = days_from_civil(*year, *month, *day) * seconds_per_day;
    if (reader.done()) {
        return static_cast<std::uint64_t>(
            day_second == DaySecond::First ? midnight : midnight + seconds_per_day - 1);
    }

    if (!reader.skip('T')) return std::nullopt;
    const auto hour = reader.digits(2);
    if (!hour || *hour > 23 || !reader.skip(':')) return std::nullopt;
    const auto minute = reader.digits(2);
    if (!minute || *minute > 59) return std::nullopt;
    int second = 0;
    if (reader.skip(':')) {
        const auto read = reader.digits(2);
        if (!read || *read > 59) return std::nullopt;
        second = *read;
    }
    std::int64_t east = 0;
    if (!reader.done()) {
        const auto read = offset(reader);
        if (!read || !reader.done()) return std::nullopt;
        east = *read;
    }
    // Local time east of UTC is ahead, so the offset is subtracted: 18:00+01:00 is 17:00 UTC.
    const std::int64_t seconds =
        midnight + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + second - east;
    // 1970-01-01T00:00+01:00 comes to -3600, which the unsigned result would turn into a huge
    // time.
    if (seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
}

}  // namespace halvoran
