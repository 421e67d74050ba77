#include "client/used_slots.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvoran::knock {
namespace {

const std::string a(32, 'a');
const std::string b(32, 'b');
constexpr std::uint64_t now_s = 1700000000;
constexpr std::uint64_t now = now_s * 1000;  // milliseconds
constexpr std::uint64_t slot_end = now_s + 10;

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
    const std::vector<UsedSlot> slots = {
        {a, 1700000010, 1, 0, {}, {{0, 1700000000123}}},
        {b, 18446744073709551615u, 9, 5, {2, 7}, {{4, 1}, {8, 2}}, {1700000000100, 1700000000100}},
        {a, 1700000040, 4294967295u, 4294967290u, {}, {}, {}, true},
        {b, 1},
    };
    const std::string text = format_used_slots(slots);
    EXPECT_EQ(text, a + " 1700000010 1 0 in-flight=0@1700000000123\n" + b +
                        " 18446744073709551615 9 5 released=2,7 in-flight=4@1,8@2 "
                        "acks=1700000000100,1700000000100\n" +
                        a + " 1700000040 4294967295 4294967290 spent\n" + b + " 1 0 0\n");
    EXPECT_EQ(parse_used_slots(text), slots);
    EXPECT_EQ(parse_used_slots(""), std::vector<UsedSlot>{});
}

// A file that is not what the code writes is no memory, and is replaced: the memory of one
// 64-bit mask per slot that came before among them.
TEST(UsedSlotsTest, AnyOtherTextIsNoMemory) {
    std::string too_many;
    for (std::size_t i = 0; i <= max_used_slots; ++i) too_many += a + " 1 0 0\n";
    std::string long_list = a + " 1 100 0 released=0";
    for (int i = 1; i <= 64; ++i) long_list += "," + std::to_string(i);
    const std::string cases[] = {
        a + " 1700000010\n",                               // the old memory's line
        a + " 1700000010 a\n",                             // and its mask
        a + " 1700000010 1 0",                             // no line end
        a + " 1700000010 1 0\n\n",                         // an empty line
        a + "  1700000010 1 0\n",                          // two blanks
        a + " 1700000010 1 0 \n",                          // a trailing blank
        a + "\t1700000010 1 0\n",                          // a tab
        a + " 1700000010 1\n",                             // no count of SYN-ACKs
        a + " -1 1 0\n",                                   // a negative time
        a + " 17000000x0 1 0\n",                           // not a number
        a + " 18446744073709551616 1 0\n",                 // beyond 64 bits
        a + " 1700000010 4294967296 0\n",                  // an index beyond 32 bits
        a + " 1700000010 01 0\n",                          // a leading zero
        a + " 1700000010 +1 0\n",                          // a sign
        std::string(31, 'a') + " 1700000010 1 0\n",        // a short identity
        std::string(32, 'A') + " 1700000010 1 0\n",        // upper case
        std::string(32, 'g') + " 1700000010 1 0\n",        // not hexadecimal
        a + " 1700000010 1 2\n",                           // more SYN-ACKs than numbers
        a + " 1700000010 3 2 released=1,2\n",              // more than were claimed
        a + " 1700000010 3 0 released=2,1\n",              // out of order
        a + " 1700000010 3 0 released=1,1\n",              // twice
        a + " 1700000010 3 0 released=3\n",                // never claimed
        a + " 1700000010 3 0 released=\n",                 // an empty list
        a + " 1700000010 3 0 released=1 released=2\n",     // a list twice
        a + " 1700000010 3 0 in-flight=1\n",               // without its time
        a + " 1700000010 3 0 in-flight=1@5,0@5\n",         // out of order
        a + " 1700000010 3 0 released=1 in-flight=1@5\n",  // released and under way
        a + " 1700000010 3 1 acks=5,4\n",                  // out of order
        a + " 1700000010 3 1 acks=4,5\n",                  // more times than SYN-ACKs
        a + " 1700000010 3 0 spent released=1\n",          // out of order
        a + " 1700000010 3 0 spent spent\n",               // twice
        a + " 1700000010 3 0 used\n",                      // an unknown field
        long_list + "\n",                                  // beyond max_connections
        "\n",
        std::string("\0", 1),
        too_many,
    };
    for (const auto& text : cases) {
        EXPECT_EQ(parse_used_slots(text), std::nullopt) << ::testing::PrintToString(text);
    }
}

// Index i is published once i - N + 1 of the slot's numbers were admitted, and the client counts
// on it replacement_ms after the SYN-ACK that brought it.
TEST(UsedSlotsTest, AKnockTakesTheNumberThatTheServerHasPublished) {
    using Kind = Claim::Kind;
    const auto number = [](std::uint32_t index, std::uint64_t send_at, bool proven = false) {
        return Claim{Kind::number, index, send_at, proven};
    };
    const Claim await_ack{Kind::await_ack};
    const Claim spent{Kind::spent};
    struct Case {
        const char* what;
        UsedSlot slot;
        std::uint32_t connections;
        bool patient;
        Claim claim;
    };
    const Case cases[] = {
        {"a fresh slot", {a, slot_end}, 2, true, number(0, now)},
        {"the Nth number", {a, slot_end, 1, 0, {}, {{0, now}}}, 2, true, number(1, now)},
        {"after the first SYN-ACK, 20 ms on",
         {a, slot_end, 2, 1, {}, {{1, now}}, {now - 5}},
         2,
         true,
         number(2, now + 15, true)},
        {"its SYN-ACK came long ago",
         {a, slot_end, 2, 1, {}, {{1, now}}},
         2,
         true,
         number(2, now, true)},
        {"the third SYN-ACK for index 4 with N = 2",
         {a, slot_end, 4, 3, {}, {}, {now - 30, now - 25, now - 10}},
         2,
         true,
         number(4, now + 10, true)},
        {"SYN-ACKs beyond the list came earlier",
         {a, slot_end, 4, 3, {}, {}, {now - 15, now - 10}},
         2,
         true,
         number(4, now + 10, true)},
        {"a SYN-ACK of a clock that stepped back holds no longer than 20 ms",
         {a, slot_end, 1, 1, {}, {}, {now + 60'000}},
         1,
         true,
         number(1, now + 20, true)},
        {"a released number first, at once",
         {a, slot_end, 5, 2, {3}, {}, {now - 1, now}},
         2,
         true,
         number(3, now, true)},
        {"no SYN-ACK yet, one under way",
         {a, slot_end, 2, 0, {}, {{0, now - 999}}},
         2,
         true,
         await_ack},
        {"no SYN-ACK yet, a retry does not wait",
         {a, slot_end, 2, 0, {}, {{0, now - 999}}},
         2,
         false,
         number(2, now)},
        {"no SYN-ACK, and nothing under way for a second",
         {a, slot_end, 2, 0, {}, {{0, now - 1000}}},
         2,
         true,
         number(2, now)},
        {"spent", {a, slot_end, 3, 2, {1}, {}, {}, true}, 2, true, spent},
        {"no index left", {a, slot_end, 4294967295u, 4294967295u}, 64, true, spent},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose(c.slot, c.connections, now, c.patient), c.claim) << c.what;
    }
}

// A number's way through the memory: claimed, then released, acknowledged or settled.
TEST(UsedSlotsTest, EachStepOfAKnockChangesItsSlotAlone) {
    const SlotNumber zero{a, slot_end, 0};
    const SlotNumber one{a, slot_end, 1};
    const UsedSlot other{b, slot_end, 3, 3};
    auto slots = with_claimed({other}, zero, now);
    slots = with_claimed(slots, one, now + 1);
    EXPECT_EQ(slots,
              (std::vector<UsedSlot>{other, {a, slot_end, 2, 0, {}, {{0, now}, {1, now + 1}}}}));

    EXPECT_EQ(with_released(slots, zero, now + 2),
              (std::vector<UsedSlot>{other, {a, slot_end, 2, 0, {0}, {{1, now + 1}}}}));
    EXPECT_EQ(with_claimed(with_released(slots, zero, now + 2), zero, now + 3),
              (std::vector<UsedSlot>{other, {a, slot_end, 2, 0, {}, {{0, now + 3}, {1, now + 1}}}}))
        << "a released number is claimed again";
    EXPECT_EQ(with_acknowledged(slots, one, now + 4),
              (std::vector<UsedSlot>{other, {a, slot_end, 2, 1, {}, {{0, now}}, {now + 4}}}));
    EXPECT_EQ(with_settled(slots, one, now + 4),
              (std::vector<UsedSlot>{other, {a, slot_end, 2, 0, {}, {{0, now}}}}));
    EXPECT_EQ(with_spent(slots, one, now + 4),
              (std::vector<UsedSlot>{other, {a, slot_end, 2, 0, {}, {{0, now}}, {}, true}}));

    // What the memory does not hold stays so; a SYN-ACK for a number released (which would
    // count it twice) changes nothing.
    const SlotNumber elsewhere{b, slot_end + 30, 0};
    EXPECT_EQ(with_released({other}, elsewhere, now), std::vector<UsedSlot>{other});
    EXPECT_EQ(with_acknowledged({other}, elsewhere, now), std::vector<UsedSlot>{other});
    const UsedSlot released{a, slot_end, 1, 0, {0}};
    EXPECT_EQ(with_acknowledged({released}, zero, now), std::vector<UsedSlot>{released});
}

// What no longer holds a knock back goes: SYN-ACKs older than replacement_ms (counted still),
// knocks under way for longer than ack_wait_ms, and the slots that have ended.
TEST(UsedSlotsTest, TheMemoryForgetsWhatNoLongerMatters) {
    const UsedSlot slot{a,
                        slot_end,
                        4,
                        2,
                        {},
                        {{2, now - ack_wait_ms}, {3, now - ack_wait_ms + 1}},
                        {now - replacement_ms, now - replacement_ms + 1}};
    const UsedSlot ended{b, now_s};
    EXPECT_EQ(
        with_settled({slot, ended}, {a, slot_end, 9}, now),
        (std::vector<UsedSlot>{
            {a, slot_end, 4, 2, {}, {{3, now - ack_wait_ms + 1}}, {now - replacement_ms + 1}}}));
}

TEST(UsedSlotsTest, TheFileHasABound) {
    // Every list full, the largest numbers, the most slots: what the file may hold at most.
    std::vector<UsedSlot> slots;
    for (std::size_t i = 0; i < max_used_slots; ++i) {
        UsedSlot slot{slot_identity("host", 22, 22, 30, std::to_string(i)), UINT64_MAX - i,
                      UINT32_MAX, UINT32_MAX - 2 * max_connections};
        for (std::uint32_t j = 0; j < max_connections; ++j) {
            slot.released.push_back(UINT32_MAX - 2 * max_connections + j);
            slot.in_flight.push_back({UINT32_MAX - max_connections + j, UINT64_MAX});
            slot.acks.push_back(UINT64_MAX);
        }
        slot.spent = true;
        slots.push_back(slot);
    }
    const std::string text = format_used_slots(slots);
    EXPECT_EQ(text.size(), max_used_slots_text);
    EXPECT_EQ(parse_used_slots(text), slots);

    // Lists grow no further, nor does the number of slots: the one that ends first goes.
    UsedSlot full{a, slot_end, 200, max_connections};
    for (std::uint32_t j = 0; j < max_connections; ++j) {
        full.released.push_back(j);
        full.in_flight.push_back({max_connections + j, now});
        full.acks.push_back(now);
    }
    const auto grown = with_claimed(
        with_released(with_acknowledged({full}, {a, slot_end, 150}, now), {a, slot_end, 140}, now),
        {a, slot_end, 200}, now);
    ASSERT_EQ(grown.size(), 1u);
    EXPECT_EQ(grown[0].acked, max_connections + 1);
    EXPECT_EQ(grown[0].released.size(), max_connections);
    EXPECT_EQ(grown[0].in_flight.size(), max_connections);
    EXPECT_EQ(grown[0].acks.size(), max_connections);

    std::vector<UsedSlot> many;
    for (std::size_t i = 0; i < max_used_slots; ++i) {
        many.push_back({slot_identity("host", 22, 22, 30, std::to_string(i)), slot_end + 30 * i});
    }
    const auto bounded = with_claimed(many, {a, slot_end + 15, 0}, now);
    ASSERT_EQ(bounded.size(), max_used_slots);
    EXPECT_EQ(bounded.front(), many[1]);
    EXPECT_EQ(bounded.back().identity, a);
}

}  // namespace
}  // namespace halvoran::knock
