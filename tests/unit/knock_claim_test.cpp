// Which slot a knock's number comes from, when it waits for a later one, and what it says.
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

    // The slot claimed at `at`, with the lines said meanwhile.
    Expected<KnockTime, std::string> claim(const SlotMemory& memory, std::uint64_t at = now) {
        said_.clear();
        return claim_slot(options_, memory, identity, at,
                          [this](const std::string& line) { said_.push_back(line); });
    }
    // Marks the slot that ends at `slot_end` used, as another client would.
    void use(std::uint64_t slot_end) { ASSERT_TRUE(memory().claim({identity, slot_end}, now)); }
    SlotMemory memory() const { return SlotMemory(base_); }

    Options options_;
    std::string base_;
    std::vector<std::string> said_;
};

const std::string used =
    "this slot's number for example.org port 22 was used already (each number opens the port "
    "once): ";

TEST_F(KnockClaimTest, AFreshSlotIsClaimedAtOnceAndQuietly) {
    const auto time = claim(memory());
    ASSERT_TRUE(time) << time.error();
    EXPECT_EQ(*time, (KnockTime{now, false}));
    EXPECT_EQ(said_, std::vector<std::string>{});
    EXPECT_FALSE(memory().claim({identity, next_slot}, now)) << "the slot is claimed";
}

TEST_F(KnockClaimTest, AUsedSlotWaitsForTheNextOneAndSaysSo) {
    use(next_slot);
    const auto time = claim(memory(), now + 1);
    ASSERT_TRUE(time) << time.error();
    EXPECT_EQ(*time, (KnockTime{next_slot, true}));
    EXPECT_EQ(said_, std::vector<std::string>{used + "waiting 9 s for the next slot"});
    EXPECT_FALSE(memory().claim({identity, slot_after}, now)) << "the next slot is claimed";
}

TEST_F(KnockClaimTest, WithoutWaitingAUsedSlotFailsAndClaimsNothing) {
    options_.wait = false;
    use(next_slot);
    const auto time = claim(memory());
    ASSERT_FALSE(time);
    EXPECT_EQ(time.error(), used + "the next slot starts in 10 s");
    EXPECT_EQ(said_, std::vector<std::string>{});
    EXPECT_TRUE(memory().claim({identity, slot_after}, now)) << "the next slot is free";
}

TEST_F(KnockClaimTest, ANextSlotTakenByAnotherKnockWaitsForTheSlotAfterIt) {
    use(next_slot);
    use(slot_after);
    const auto time = claim(memory());
    ASSERT_TRUE(time) << time.error();
    EXPECT_EQ(*time, (KnockTime{slot_after, true}));
    EXPECT_EQ(said_, (std::vector<std::string>{
                         used + "waiting 10 s for the next slot",
                         "the next slot's number for example.org port 22 is taken by another "
                         "knock too: waiting 40 s for the slot after it"}));
}

TEST_F(KnockClaimTest, AMemoryThatCannotBeUsedIsNamedAndTheKnockGoesOn) {
    const auto time = claim(SlotMemory(base_ + "/missing"));
    ASSERT_TRUE(time) << time.error();
    EXPECT_EQ(*time, (KnockTime{now, false}));
    EXPECT_EQ(said_, std::vector<std::string>{
                         "warning: cannot remember used slots: cannot open " + base_ +
                         "/missing: No such file or directory (os error 2); a second knock in "
                         "this slot would be refused"});
}

}  // namespace
}  // namespace halvoran::knock
