#include "daemon/config/iso_time.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace halvoran {
namespace {

constexpr std::uint64_t day_2027_01_31 = 1801353600;  // 2027-01-31T00:00:00Z

TEST(IsoTimeTest, DatesAndDateTimes) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> first;  // as not_before reads it
        std::optional<std::uint64_t> last;   // as not_after reads it
    };
    const std::uint64_t at_1800_utc = day_2027_01_31 + 18 * 3600;
    const Case cases[] = {
        // A date is its whole day in UTC: not_before from its first second, not_after until its
        // last.
        {"2027-01-31", day_2027_01_31, day_2027_01_31 + 86399},
        {"1970-01-01", 0, 86399},
        {"2028-02-29", 1835395200, 1835395200 + 86399},  // a leap year
        {"2000-02-29", 951782400, 951782400 + 86399},    // divisible by 400
        {"9999-12-31", 253402214400, 253402300799},
        // A time without an offset is UTC; seconds may be left out.
        {"2027-01-31T18:00:00", at_1800_utc, at_1800_utc},
        {"2027-01-31T18:00", at_1800_utc, at_1800_utc},
        {"2027-01-31T18:00:59", at_1800_utc + 59, at_1800_utc + 59},
        {"2027-01-31T18:00:00Z", at_1800_utc, at_1800_utc},
        // Offsets east and west, in each of their forms.
        {"2027-01-31T18:00:00+01:00", at_1800_utc - 3600, at_1800_utc - 3600},
        {"2027-01-31T18:00+0100", at_1800_utc - 3600, at_1800_utc - 3600},
        {"2027-01-31T18:00:00+01", at_1800_utc - 3600, at_1800_utc - 3600},
        {"2027-01-31T18:00:00-05:30", at_1800_utc + 19800, at_1800_utc + 19800},
        {"2027-01-31T23:30:00-01:00", day_2027_01_31 + 86400 + 1800,
         day_2027_01_31 + 86400 + 1800},  // the next day in UTC
        {"1970-01-01T00:30:00+00:30", 0, 0},
        // Days and times that do not exist.
        {"2027-02-29", std::nullopt, std::nullopt},
        {"1900-02-29", std::nullopt, std::nullopt},
        {"2027-04-31", std::nullopt, std::nullopt},
        {"2027-13-01", std::nullopt, std::nullopt},
        {"2027-00-10", std::nullopt, std::nullopt},
        {"2027-01-00", std::nullopt, std::nullopt},
        {"2027-01-31T24:00:00", std::nullopt, std::nullopt},
        {"2027-01-31T18:60", std::nullopt, std::nullopt},
        {"2027-01-31T23:59:60", std::nullopt, std::nullopt},
        {"2027-01-31T18:00+24:00", std::nullopt, std::nullopt},
        {"2027-01-31T18:00+01:60", std::nullopt, std::nullopt},
        // Before 1970, in the year or only through the offset.
        {"1969-12-31", std::nullopt, std::nullopt},
        {"1970-01-01T00:00:00+00:01", std::nullopt, std::nullopt},
        // Other forms.
        {"", std::nullopt, std::nullopt},
        {"2027", std::nullopt, std::nullopt},
        {"2027-01", std::nullopt, std::nullopt},
        {"27-01-31", std::nullopt, std::nullopt},
        {"2027-1-31", std::nullopt, std::nullopt},
        {"20270131", std::nullopt, std::nullopt},
        {"2027-01-31 18:00:00", std::nullopt, std::nullopt},
        {"2027-01-31t18:00:00", std::nullopt, std::nullopt},
        {"2027-01-31T18", std::nullopt, std::nullopt},
        {"2027-01-31T18:00:00.5", std::nullopt, std::nullopt},
        {"2027-01-31T18:00:00z", std::nullopt, std::nullopt},
        {"2027-01-31T18:00:00+1", std::nullopt, std::nullopt},
        {"2027-01-31T18:00:00+01:", std::nullopt, std::nullopt},
        {"2027-01-31T18:00:00Z ", std::nullopt, std::nullopt},
        {"2027-01-31Z", std::nullopt, std::nullopt},
        {"+2027-01-31", std::nullopt, std::nullopt},
        {"12027-01-31", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_iso_time(c.text, DaySecond::First), c.first);
        EXPECT_EQ(parse_iso_time(c.text, DaySecond::Last), c.last);
    }
}

}  // namespace
}  // namespace halvoran
