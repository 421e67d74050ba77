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

// A slot whose first number alone was sent has the line of the memory of one number per slot.
TEST(UsedSlotsTest, TheTextHoldsOneLinePerSlotAndReadsBack) {
    const std::vector<UsedSlot> slots = {
        {a, 1700000010}, {b, 18446744073709551615u}, {a, 1700000040, 0b1010}, {b, 1, ~0ull}};
    const std::string text = format_used_slots(slots);
    EXPECT_EQ(text, a + " 1700000010\n" + b + " 18446744073709551615\n" + a + " 1700000040 a\n" +
                        b + " 1 ffffffffffffffff\n");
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
        a + " 1700000010 1\n",                   // the first number alone has no third field
        a + " 1700000010 0\n",                   // no number at all
        a + " 1700000010 0a\n",                  // a leading zero
        a + " 1700000010 A\n",                   // upper case
        a + " 1700000010 +a\n",                  // a sign
        a + " 1700000010 10000000000000000\n",   // beyond 64 connections
        a + " 1700000010 a \n",                  // a trailing blank
        a + " 1700000010 a b\n",                 // a fourth field
        "\n",
        std::string("\0", 1),
        too_many,
    };
    for (const auto& text : cases) {
        EXPECT_EQ(parse_used_slots(text), std::nullopt) << ::testing::PrintToString(text);
    }
}

// A knock that waits for the next slot claims it while the current slot's claim still holds.
TEST(UsedSlotsTest, MarkingKeepsTheIdentitysOtherSlotsAndForgetsEndedOnes) {
    const std::uint64_t now = 1700000000;
    const std::string c(32, 'c');
    const std::vector<UsedSlot> before = {{a, now + 10}, {b, now}, {c, now + 1}};
    EXPECT_EQ(with_sent(before, {a, now + 40}, now),
              (std::vector<UsedSlot>{{a, now + 10}, {c, now + 1}, {a, now + 40}}));
    EXPECT_EQ(with_sent(before, {a, now + 10}, now),
              (std::vector<UsedSlot>{{c, now + 1}, {a, now + 10}}))
        << "a number is held once";
    EXPECT_EQ(with_sent(before, {a, now + 10, 3}, now),
              (std::vector<UsedSlot>{{c, now + 1}, {a, now + 10, 0b1001}}))
        << "a slot's numbers share its line";
    EXPECT_EQ(with_sent({}, {b, now + 30, 63}, now),
              (std::vector<UsedSlot>{{b, now + 30, 1ull << 63}}));
}

TEST(UsedSlotsTest, ForgettingANumberKeepsTheSlotsOthers) {
    const std::vector<UsedSlot> slots = {{a, 10, 0b101}, {b, 10}};
    EXPECT_EQ(without_sent(slots, {a, 10, 0}), (std::vector<UsedSlot>{{a, 10, 0b100}, {b, 10}}));
    EXPECT_EQ(without_sent(slots, {b, 10, 0}), (std::vector<UsedSlot>{{a, 10, 0b101}}))
        << "a slot without numbers goes";
    EXPECT_EQ(without_sent(slots, {a, 40, 0}), slots) << "another slot";
    EXPECT_EQ(without_sent(slots, {a, 10, 1}), slots) << "a number not sent";
}

TEST(UsedSlotsTest, TheLowestNumberNotSentIsChosen) {
    struct Case {
        std::uint64_t sent;
        std::uint32_t from;
        std::uint32_t connections;
        std::optional<std::uint32_t> chosen;
    };
    const Case cases[] = {
        {0, 0, 1, 0},
        {1, 0, 1, std::nullopt},
        {0b1011, 0, 8, 2},
        {0b1011, 3, 8, 4},
        {0b1011, 0, 2, std::nullopt},
        {~0ull >> 1, 0, 64, 63},
        {~0ull, 0, 64, std::nullopt},
        {0, 8, 8, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lowest_unsent(c.sent, c.from, c.connections), c.chosen)
            << c.sent << " from " << c.from << " of " << c.connections;
    }
    EXPECT_EQ(sent_in({{a, 10, 0b110}, {a, 40}}, a, 10), 0b110u);
    EXPECT_EQ(sent_in({{a, 10, 0b110}}, b, 10), 0u);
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
    const auto bounded = with_sent(slots, {added.identity, added.slot_end}, now);
    ASSERT_EQ(bounded.size(), max_used_slots);
    EXPECT_EQ(bounded.front(), slots[0]);
    EXPECT_EQ(bounded[1], slots[2]) << "the slot that ends first goes";
    EXPECT_EQ(bounded.back(), added);
    EXPECT_LE(format_used_slots(bounded).size(), max_used_slots_text);
}

}  // namespace
}  // namespace halvoran::knock
