#include "daemon/logging.h"

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include "tests/support/captured_log.h"

namespace halvoran {
namespace {

using namespace std::chrono;

struct TimestampCase {
    const char* tz;  // POSIX rules, so no time zone database is needed
    std::int64_t unix_seconds;
    std::int64_t nanoseconds;
    const char* expected;
};

TEST(LoggingTest, TimestampIsLocalRfc3339WithShortestFraction) {
    const TimestampCase cases[] = {
        {"UTC0", 1714557600, 0, "2024-05-01T10:00:00+00:00"},
        {"UTC0", 1714557600, 500'000'000, "2024-05-01T10:00:00.500+00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1714557600, 500'000'000, "2024-05-01T12:00:00.500+02:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1702720800, 120'000'000, "2023-12-16T11:00:00.120+01:00"},
        {"NST3:30NDT,M3.2.0,M11.1.0", 1714557600, 123'456'000, "2024-05-01T07:30:00.123456-02:30"},
        {"IST-5:30", 1714557600, 1, "2024-05-01T15:30:00.000000001+05:30"},
        {"IST-5:30", 1714557600, 100'000, "2024-05-01T15:30:00.000100+05:30"},
        {"EST5", 0, 999'999'999, "1969-12-31T19:00:00.999999999-05:00"},
    };
    const char* saved = std::getenv("TZ");
    const std::string restore = saved ? saved : "";
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        const system_clock::time_point time{duration_cast<system_clock::duration>(
            seconds(c.unix_seconds) + nanoseconds(c.nanoseconds))};
        EXPECT_EQ(logging::rfc3339_local(time), c.expected) << c.tz;
    }
    saved ? setenv("TZ", restore.c_str(), 1) : unsetenv("TZ");
    tzset();
}

using InstalledLogTest = testing::CapturedLog;

TEST_F(InstalledLogTest, LinesHaveTheLayoutAndLevelFilter) {
    capture(spdlog::level::info);
    logging::daemon().info("halvoran for nftables starting");
    logging::nftables().warn("Rule in input chain contained unexpected value: x");
    logging::nftables().debug("Running nft command: list ruleset");
    logging::daemon().error("two\nlines");

    const std::regex layout(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d )"
        R"(INFO halvoran_nftables - halvoran for nftables starting\n)"
        R"(\S+ WARN halvoran_nftables::nftables - Rule in input chain contained unexpected value: x\n)"
        R"(\S+ ERROR halvoran_nftables - two\nlines\n)");
    EXPECT_TRUE(std::regex_match(log(), layout)) << log();
}

TEST_F(InstalledLogTest, DebugLevelShowsDebugRecords) {
    capture(spdlog::level::debug);
    logging::nftables().debug("Command gave output: ");
    logging::nftables().trace("never shown");
    EXPECT_EQ(times_logged(" DEBUG halvoran_nftables::nftables - Command gave output: \n"), 1u);
    EXPECT_EQ(times_logged("never shown"), 0u);
}

TEST_F(InstalledLogTest, SecondInstallIsInitLogging) {
    capture(spdlog::level::info);
    std::ostringstream other;
    const auto again = logging::install(std::make_shared<spdlog::sinks::ostream_sink_st>(other),
                                        spdlog::level::info);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().debug(), "InitLogging { source: SetLoggerError(()) }");
}

}  // namespace
}  // namespace halvoran
