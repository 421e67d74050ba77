/*
 * Checks how sources that send too many wrong numbers are named, blocked, recorded and forgotten.
 * The time is an argument of the calls, so a block's whole minute passes without waiting. Each
 * BlockedSources test drives one object whose state builds up, so the order of its calls matters.
 */
#include "daemon/audit/blocked_sources.h"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace halvoran {
namespace {

using namespace std::chrono_literals;

const GuessLimit a_minute_block{30, 60, 86400};

TEST(BudgetSourceTest, AnIpv6SourceIsItsSlash64) {
    EXPECT_EQ(budget_source("192.0.2.7"), "192.0.2.7");
    // The first four groups are the 64 bits kept; addresses that differ only in the last four
    // share one budget.
    EXPECT_EQ(budget_source("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(budget_source("not an address"), std::nullopt);
}

TEST(BlockedSourcesTest, OneRecordPerBlockAndAFewAMinuteWithACountOfTheRest) {
    BlockedSources blocked;
    const BlockedSources::Clock::time_point start{};
    EXPECT_EQ(blocked.blocked("192.0.2.1", 22, a_minute_block, start),
              std::vector<std::string>{
                  "Blocked 192.0.2.1 for 60 s: it sent more than 30 wrong numbers to protected "
                  "ports within a minute, the last to port 22"});
    // The same block reported again writes nothing.
    EXPECT_TRUE(blocked.blocked("192.0.2.1", 23, a_minute_block, start + 1s).empty());
    // The first block took one of the 10 records, so sources 2 to 10 still get a line each, and 11
    // and 12 get none.
    for (std::size_t i = 2; i <= BlockedSources::records_a_minute + 2; ++i) {
        const auto lines = blocked.blocked(fmt::format("192.0.2.{}", i), 22, a_minute_block, start);
        EXPECT_EQ(lines.size(), i <= BlockedSources::records_a_minute ? 1U : 0U) << i;
    }
    // Blocks without a record count too, and one of 60 s is over at exactly start + 60s.
    EXPECT_EQ(blocked.count(start + 59s), BlockedSources::records_a_minute + 2);
    EXPECT_EQ(blocked.count(start + 60s), 0U);
    EXPECT_TRUE(blocked.held_back(start + 59s).empty());
    EXPECT_EQ(
        blocked.held_back(start + 60s),
        std::vector<std::string>{"Blocked 2 more sources in the last minute for sending "
                                 "wrong numbers (records of blocks are written 10 a minute)"});
}

// Without a metrics file nothing asks for the count, and a flood of spoofed sources must not
// make the daemon remember every source it ever blocked.
TEST(BlockedSourcesTest, ForgetsSourcesWhoseBlockEnded) {
    BlockedSources blocked;
    const BlockedSources::Clock::time_point start{};
    for (int i = 0; i < 1000; ++i) {
        blocked.blocked(fmt::format("10.0.{}.{}", i / 256, i % 256), 22, a_minute_block, start);
    }
    EXPECT_EQ(blocked.remembered(), 1000U);
    // Nothing has called count() yet, so this new block alone has to drop the 1000 that have
    // ended.
    blocked.blocked("192.0.2.1", 22, a_minute_block, start + 2min);
    EXPECT_EQ(blocked.remembered(), 1U);
    EXPECT_EQ(blocked.count(start + 2min), 1U);
}

}  // namespace
}  // namespace halvoran
