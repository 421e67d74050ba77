// How long an unanswered knock stands for its port's answer, and for which failures.
#include "client/unanswered_ports.h"

#include <gtest/gtest.h>

namespace halvoran::knock {
namespace {

using namespace std::chrono_literals;

const UnansweredPorts::Clock::time_point start{1000s};

// Only a silence stands for the port's answer, for a second, and for that port alone: a refusal
// costs the next knock nothing.
TEST(UnansweredPortsTest, ASilenceAnswersForTheSecondAfterIt) {
    UnansweredPorts ports;
    const KnockFailure silence{KnockFailure::Kind::not_answered, "the port did not open", 110};
    ports.remember("db", {KnockFailure::Kind::refused, "refused", 111}, start);
    ports.remember("web", {KnockFailure::Kind::no_address, "no such host"}, start);
    EXPECT_FALSE(ports.lately("db", start));
    EXPECT_FALSE(ports.lately("web", start));

    ports.remember("db", silence, start);
    for (const auto at : {start, start + 999ms}) {
        const auto answer = ports.lately("db", at);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->kind, KnockFailure::Kind::not_answered);
        EXPECT_EQ(answer->line, "the port did not open");
        EXPECT_EQ(answer->os_error, 110);
    }
    EXPECT_FALSE(ports.lately("db", start + 1s));
    EXPECT_FALSE(ports.lately("web", start)) << "another port";
}

}  // namespace
}  // namespace halvoran::knock
