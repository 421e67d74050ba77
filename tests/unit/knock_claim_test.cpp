// Which number a knock carries: of which slot and which of its connections, when it waits for a
// later slot, and what it says.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/knock.h"

namespace halvoran::knock {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t period = 30;
constexpr std::uint64_t now = 1700000000;  // 10 s before its slot ends
constexpr std::uint64_t next_slot = 1700000010;
constexpr std::uint64_t slot_after = 1700000040;
const std::string identity(32, 'a');

class KnockClaimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/halvoran-claim-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        options_.host = "example.org";
        options_.port = 22;
        options_.period = period;
    }
    void TearDown() override { fs::remove_all(base_); }

    // The number claimed at `at`, with the lines said meanwhile.
    Expected<KnockTime, std::string> claim(const SlotMemory& memory, std::uint64_t at = now) {
        said_.clear();
        return claim_number(options_, memory, identity, at,
                            [this](const std::string& line) { said_.push_back(line); });
    }
    // Marks `count` numbers of the slot that ends at `slot_end` used, as other clients would.
    void use(std::uint64_t slot_end, std::uint32_t count = 1) {
        for (std::uint32_t i = 0; i < count; ++i) {
            ASSERT_TRUE(memory().claim({identity, slot_end, 0}, max_connections, now));
        }
    }
    // Whether the number of `connection` in the slot that ends at `slot_end` is still free.
    bool free(std::uint64_t slot_end, std::uint32_t connection = 0) {
        const SlotNumber number{identity, slot_end, connection};
        const auto claimed = memory().claim(number, connection + 1, now);
        if (claimed) memory().release(*claimed);
        return claimed.has_value();
    }
    SlotMemory memory() const { return SlotMemory(base_); }

    Options options_;
    std::string base_;
    std::vector<std::string> said_;
};

const std::string used =
    "this slot's number for example.org port 22 was used already (each number opens the port "
    "once): ";
const std::string all_used =
    "this slot's 8 numbers for example.org port 22 were used already (each number opens the port "
    "once): ";

TEST_F(KnockClaimTest, AFreshSlotIsClaimedAtOnceAndQuietly) {
    const auto time = claim(memory());
    ASSERT_TRUE(time) << time.error();
    EXPECT_EQ(*time, (KnockTime{now, 0, false}));
    EXPECT_EQ(said_, std::vector<std::string>{});
    EXPECT_FALSE(free(next_slot)) << "the number is claimed";
}

TEST_F(KnockClaimTest, AUsedSlotWaitsForTheNextOneAndSaysSo) {
    use(next_slot);
    const auto time = claim(memory(), now + 1);
    ASSERT_TRUE(time) << time.error();
    EXPECT_EQ(*time, (KnockTime{next_slot, 0, true}));
    EXPECT_EQ(said_, std::vector<std::string>{used + "waiting 9 s for the next slot"});
    EXPECT_FALSE(free(slot_after)) << "the next slot's number is claimed";
}

TEST_F(KnockClaimTest, WithoutWaitingAUsedSlotFailsAndClaimsNothing) {
    options_.wait = false;
    use(next_slot);
    const auto time = claim(memory());
    ASSERT_FALSE(time);
    EXPECT_EQ(time.error(), used + "the next slot starts in 10 s");
    EXPECT_EQ(said_, std::vector<std::string>{});
    EXPECT_TRUE(free(slot_after));
}

TEST_F(KnockClaimTest, ANextSlotTakenByAnotherKnockWaitsForTheSlotAfterIt) {
    use(next_slot);
    use(slot_after);
    const auto time = claim(memory());
    ASSERT_TRUE(time) << time.error();
    EXPECT_EQ(*time, (KnockTime{slot_after, 0, true}));
    EXPECT_EQ(said_, (std::vector<std::string>{
                         used + "waiting 10 s for the next slot",
                         "the next slot's number for example.org port 22 is taken by another "
                         "knock too: waiting 40 s for the slot after it"}));
}

TEST_F(KnockClaimTest, AMemoryThatCannotBeUsedIsNamedAndTheKnockGoesOn) {
    const auto time = claim(SlotMemory(base_ + "/missing"));
    ASSERT_TRUE(time) << time.error();
    EXPECT_EQ(*time, (KnockTime{now, 0, false}));
    EXPECT_EQ(said_, std::vector<std::string>{
                         "warning: cannot remember used slots: cannot open " + base_ +
                         "/missing: No such file or directory (os error 2); a second knock in "
                         "this slot would be refused"});
}

// With several connections per slot, a knock waits only when the slot has no number left.
TEST_F(KnockClaimTest, SeveralConnectionsTakeTheSlotsNumbersInTurnBeforeAnyWait) {
    options_.connections = 8;
    for (std::uint32_t connection = 0; connection < 8; ++connection) {
        const auto time = claim(memory());
        ASSERT_TRUE(time) << time.error();
        EXPECT_EQ(*time, (KnockTime{now, connection, false}));
        EXPECT_EQ(said_, std::vector<std::string>{});
    }
    const auto waited = claim(memory(), now + 4);
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_EQ(*waited, (KnockTime{next_slot, 0, true}));
    EXPECT_EQ(said_, std::vector<std::string>{all_used + "waiting 6 s for the next slot"});

    // Other knocks take all but the last of the next slot's numbers.
    use(slot_after, 6);
    const auto second = claim(memory(), now + 4);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, (KnockTime{next_slot, 7, true}));
    const auto third = claim(memory(), now + 4);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(*third, (KnockTime{slot_after, 0, true}));
    EXPECT_EQ(said_, (std::vector<std::string>{
                         all_used + "waiting 6 s for the next slot",
                         "the next slot's 8 numbers for example.org port 22 are taken by other "
                         "knocks too: waiting 36 s for the slot after it"}));

    options_.wait = false;
    const auto refused = claim(memory());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), all_used + "the next slot starts in 10 s");
}

// A refused or unanswered knock tries the next number of its slot that nobody sent yet.
TEST_F(KnockClaimTest, ARetryTakesTheNextNumberOfTheSameSlotWhileOneIsLeft) {
    options_.connections = 4;
    const auto retry = [&](const KnockTime& failed, const SlotMemory& memory) {
        return claim_retry(options_, memory, identity, failed, now + 2);
    };
    const KnockTime first{now, 0, false};
    use(next_slot);
    EXPECT_EQ(retry(first, memory()), (KnockTime{now, 1, false}));
    EXPECT_EQ(retry(first, memory()), (KnockTime{now, 2, false})) << "1 was sent meanwhile";
    EXPECT_EQ(retry({now, 2, false}, memory()), (KnockTime{now, 3, false}));
    EXPECT_EQ(retry({now, 3, false}, memory()), std::nullopt) << "the slot's last number";
    EXPECT_TRUE(free(slot_after)) << "a retry never waits for a later slot";

    // The slot waited for, knocked at once when the retry comes.
    EXPECT_EQ(retry({slot_after - period, 0, true}, memory()),
              (KnockTime{slot_after - period, 1, false}));
    // Without a memory, the next number after the failed one.
    EXPECT_EQ(retry({now, 1, false}, SlotMemory("")), (KnockTime{now, 2, false}));
    options_.connections = 1;
    EXPECT_EQ(retry({now, 0, false}, SlotMemory("")), std::nullopt);
}

}  // namespace
}  // namespace halvoran::knock
