// Which number each knock of a slot carries and when it may go, as knocks one after the other
// and at once meet in the user's memory; and what a knock says when it waits for the next slot.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/knock.h"

namespace halvoran::knock {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t start = 1700000000'300;  // milliseconds, 9.7 s before its slot ends
const SlotNumber slot{std::string(32, 'a'), 1700000010};

class KnockClaimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/halvoran-claim-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
    }
    void TearDown() override { fs::remove_all(base_); }

    SlotMemory memory() const { return SlotMemory(base_); }
    SlotNumber number(std::uint32_t index) const { return {slot.identity, slot.slot_end, index}; }

    std::string base_;
};

// redis-cli ten times in a row against `connections: 2`: every knock gets a number of this
// slot, the third and later ones 20 ms after the SYN-ACK of the knock two before them.
TEST_F(KnockClaimTest, KnocksOneAfterTheOtherWalkPastTheNumbersWaiting) {
    constexpr std::uint64_t run_ms = 6;  // a client's start and handshake on loopback
    std::vector<std::uint64_t> acked;
    std::uint64_t now = start;
    for (std::uint32_t i = 0; i < 10; ++i) {
        const Claim claim = memory().claim(slot, 2, now, true);
        ASSERT_EQ(claim.kind, Claim::Kind::number) << i;
        EXPECT_EQ(claim.index, i);
        const std::uint64_t paced = i < 2 ? now : std::max(now, acked[i - 2] + replacement_ms);
        EXPECT_EQ(claim.send_at_ms, paced) << i;
        now = claim.send_at_ms + run_ms;
        memory().acknowledge(number(i), now);
        acked.push_back(now);
    }
}

// Knocks at once, as a forwarder's: the first two go at once; the third waits in the memory for
// a SYN-ACK of theirs, which decides when it goes; and a knock that waited for a second goes
// anyway, where a SYN-ACK is not coming.
TEST_F(KnockClaimTest, AKnockWaitsForTheSynAckThatItsNumberNeeds) {
    using Kind = Claim::Kind;
    EXPECT_EQ(memory().claim(slot, 2, start, true), (Claim{Kind::number, 0, start}));
    EXPECT_EQ(memory().claim(slot, 2, start, true), (Claim{Kind::number, 1, start}));
    EXPECT_EQ(memory().claim(slot, 2, start + 5, true), Claim{Kind::await_ack});
    memory().acknowledge(number(1), start + 8);
    EXPECT_EQ(memory().claim(slot, 2, start + 10, true), (Claim{Kind::number, 2, start + 28, true}))
        << "the first SYN-ACK publishes index 2, whichever it was";

    EXPECT_EQ(memory().claim(slot, 2, start + 11, true), Claim{Kind::await_ack})
        << "index 3 needs a second admission; 0 and 2 are under way";
    EXPECT_EQ(memory().claim(slot, 2, start + 11, false),
              (Claim{Kind::number, 3, start + 11, true}))
        << "after ack_wait_ms of its own a knock tries";
    EXPECT_EQ(memory().claim(slot, 2, start + ack_wait_ms + 12, true),
              (Claim{Kind::number, 4, start + ack_wait_ms + 12, true}))
        << "knocks under way for a second no longer hold one back";
}

// A daemon that knows no replacement refuses index N: the knock that found out keeps the slot
// spent, and every knock after it waits for the next slot, which starts afresh.
TEST_F(KnockClaimTest, ASpentSlotSendsKnocksToTheNextOne) {
    using Kind = Claim::Kind;
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(memory().claim(slot, 2, start, false).index, i);
    memory().acknowledge(number(0), start + 1);
    memory().acknowledge(number(1), start + 2);
    memory().settle(number(2), start + 3);
    memory().spend(number(2), start + 3);
    EXPECT_EQ(memory().claim(slot, 2, start + 4, true), Claim{Kind::spent});
    const SlotNumber next{slot.identity, slot.slot_end + 30};
    EXPECT_EQ(memory().claim(next, 2, start + 10'200, true),
              (Claim{Kind::number, 0, start + 10'200}));
}

TEST(KnockLinesTest, ASpentSlotIsExplainedWithTheServersCount) {
    Options options;
    options.host = "example.org";
    options.port = 22;
    EXPECT_EQ(spent_slot_message(options, 9, true),
              "the server published no more numbers of this slot for example.org port 22 (the "
              "port opened to earlier ones but not to the next: an older daemon publishes only "
              "its first number, or the service stopped): waiting 9 s for the next slot");
    options.connections = 8;
    EXPECT_EQ(spent_slot_message(options, 12, false),
              "the server published no more numbers of this slot for example.org port 22 (the "
              "port opened to earlier ones but not to the next: an older daemon publishes only "
              "its first 8 numbers, or the service stopped): the next slot starts in 12 s");
    EXPECT_EQ(unusable_memory_message("/run/user/1000/halvoran-knock is a symbolic link"),
              "warning: cannot remember used numbers: /run/user/1000/halvoran-knock is a "
              "symbolic link; another knock in this slot would send the same number");
}

}  // namespace
}  // namespace halvoran::knock
