#include "client/used_slots.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvoran::knock {
namespace {

const std::string a(32, 'a');
const std::string b(32, 'b');

TEST(UsedSlotsTest, TheIdentityHashesEveryFieldAndShowsNone) {
    const std::string identity = slot_identity("example.org", 2222, 22, 30, "the-key");
    EXPECT_EQ(identity.size(), 32u);
    EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos) << identity;
    EXPECT_EQ(identity, slot_identity("example.org", 2222, 22, 30, "the-key"));

    struct Case {
        const char* what;
        std::string identity;
    };
    const Case others[] = {
        {"host", slot_identity("example.net", 2222, 22, 30, "the-key")},
        {"port", slot_identity("example.org", 2223, 22, 30, "the-key")},
        {"key port", slot_identity("example.org", 2222, 23, 30, "the-key")},
        {"period", slot_identity("example.org", 2222, 22, 60, "the-key")},
        {"key", slot_identity("example.org", 2222, 22, 30, "the-kez")},
        // A byte moved from one field to the next is another identity.
        {"host and key", slot_identity("example.or", 2222, 22, 30, "gthe-key")},
        {"port and key port", slot_identity("example.org", 222, 222, 30, "the-key")},
    };
    for (const auto& other : others) EXPECT_NE(other.identity, identity) << other.what;
}

TEST(UsedSlotsTest, TheTextHoldsOneLinePerSlotAndReadsBack) {
    const std::vector<UsedSlot> slots = {{a, 1700000010}, {b, 18446744073709551615u}};
    const std::string text = format_used_slots(slots);
    EXPECT_EQ(text, a + " 1700000010\n" + b + " 18446744073709551615\n");
    EXPECT_EQ(parse_used_slots(text), slots);
    EXPECT_EQ(parse_used_slots(""), std::vector<UsedSlot>{});
}

TEST(UsedSlotsTest, AnyOtherTextIsNoMemory) {
    std::string too_many;
    for (std::size_t i = 0; i <= max_used_slots; ++i) too_many += a + " 1\n";
    const std::string cases[] = {
        a + " 1700000010",                       // no line end
        a + " 1700000010\n\n",                   // an empty line
        a + "  1700000010\n",                    // two blanks
        a + " 1700000010 \n",                    // a trailing blank
        a + "\t1700000010\n",                    // a tab
        a + " \n",                               // no time
        a + " -1\n",                             // a negative time
        a + " 17000000x0\n",                     // not a number
        a + " 18446744073709551616\n",           // beyond 64 bits
        std::string(31, 'a') + " 1700000010\n",  // a short identity
        std::string(33, 'a') + " 1700000010\n",  // a long one
        std::string(32, 'A') + " 1700000010\n",  // upper case
        std::string(32, 'g') + " 1700000010\n",  // not hexadecimal
        "\n",
        std::string("\0", 1),
        too_many,
    };
    for (const auto& text : cases) {
        EXPECT_EQ(parse_used_slots(text), std::nullopt) << ::testing::PrintToString(text);
    }
}

// A knock that waits for the next slot claims it while the current slot's claim still holds.
TEST(UsedSlotsTest, AddingKeepsTheIdentitysOtherSlotsAndForgetsEndedOnes) {
    const std::uint64_t now = 1700000000;
    const std::vector<UsedSlot> before = {{a, now + 10}, {b, now}, {std::string(32, 'c'), now + 1}};
    EXPECT_EQ(
        with_slot(before, {a, now + 40}, now),
        (std::vector<UsedSlot>{{a, now + 10}, {std::string(32, 'c'), now + 1}, {a, now + 40}}));
    EXPECT_EQ(with_slot(before, {a, now + 10}, now),
              (std::vector<UsedSlot>{{std::string(32, 'c'), now + 1}, {a, now + 10}}))
        << "a slot is held once";
    EXPECT_EQ(with_slot({}, {b, now + 30}, now), (std::vector<UsedSlot>{{b, now + 30}}));
}

TEST(UsedSlotsTest, ABoundedNumberOfTheLatestSlotsStays) {
    const std::uint64_t now = 1700000000;
    std::vector<UsedSlot> slots;
    for (std::size_t i = 0; i < max_used_slots; ++i) {
        // Ending later the later they come, but for the first, which ends last of all.
        slots.push_back({slot_identity("host", 22, 22, 30, std::to_string(i)),
                         i == 0 ? now + 1000 : now + 100 + i});
    }
    const UsedSlot added{a, now + 500};
    const auto bounded = with_slot(slots, added, now);
    ASSERT_EQ(bounded.size(), max_used_slots);
    EXPECT_EQ(bounded.front(), slots[0]);
    EXPECT_EQ(bounded[1], slots[2]) << "the slot that ends first goes";
    EXPECT_EQ(bounded.back(), added);
    EXPECT_LE(format_used_slots(bounded).size(), max_used_slots_text);
}

}  // namespace
}  // namespace halvoran::knock
