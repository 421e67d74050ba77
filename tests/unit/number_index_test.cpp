#include "daemon/audit/number_index.h"

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvoran {
namespace {

constexpr std::uint16_t port = 22;

std::vector<SeqMac> macs(const std::vector<std::string>& keys, std::uint64_t period) {
    std::vector<SeqMac> result;
    for (const auto& key : keys) result.emplace_back(key, port, period);
    return result;
}

}  // namespace

void PrintTo(const NumberMatch& match, std::ostream* out) {
    *out << "key " << match.key << ", connection " << match.connection << ", slot offset "
         << match.slot_offset << ", start " << match.slot_start;
}

namespace {

using Reference = std::map<std::uint32_t, NumberMatch>;

// The answers by brute force: every key's numbers of every slot within reach of `now`'s, the
// nearest slot first, then the earlier one, then the first key, then the first connection.
Reference reference(const std::vector<SeqMac>& keys, std::uint64_t period, std::uint64_t now,
                    std::uint32_t connections = 1) {
    Reference numbers;
    const auto reach = static_cast<std::int64_t>(slots_within_an_hour(period));
    const auto current = static_cast<std::int64_t>(now / period);
    for (std::int64_t distance = 0; distance <= reach; ++distance) {
        for (const std::int64_t offset : {-distance, distance}) {
            if (current + offset < 0) continue;
            const auto slot = static_cast<std::uint64_t>(current + offset);
            for (std::size_t key = 0; key < keys.size(); ++key) {
                for (std::uint32_t connection = 0; connection < connections; ++connection) {
                    numbers.try_emplace(
                        keys[key].calc(slot * period, connection),
                        NumberMatch{key + 1, connection + 1, offset, slot * period});
                }
            }
            if (distance == 0) break;
        }
    }
    return numbers;
}

std::optional<NumberMatch> search(const Reference& numbers, std::uint32_t number) {
    const auto found = numbers.find(number);
    if (found == numbers.end()) return std::nullopt;
    return found->second;
}

// The index's answer once it has computed everything within an hour of `now`.
std::optional<NumberMatch> found(NumberIndex& index, std::uint32_t number, std::uint64_t now) {
    index.grow(now, SIZE_MAX);
    const NumberLookup lookup = index.find(number, now);
    EXPECT_TRUE(index.complete(now));
    return lookup.match;
}

std::uint64_t at_slot(std::uint64_t now, std::int64_t offset, std::uint64_t period) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(now / period) + offset) * period;
}

TEST(NumberIndexTest, SlotsWithinAnHourOnEachSide) {
    EXPECT_EQ(slots_within_an_hour(1), 3600u);
    EXPECT_EQ(slots_within_an_hour(7), 515u);  // 515 × 7 = 3605: the hour is covered
    EXPECT_EQ(slots_within_an_hour(30), 120u);
    EXPECT_EQ(slots_within_an_hour(3600), 1u);
    EXPECT_EQ(slots_within_an_hour(86400), 1u);
}

TEST(NumberIndexTest, FindsTheKeyAndSlotOfANumber) {
    constexpr std::uint64_t now = 1'700'000'027;  // 17 s into a slot of 30 s
    constexpr std::uint64_t start = now - 17;
    struct Case {
        const char* what;
        std::size_t key;    // from 1
        std::int64_t slot;  // whose number is looked up, from now's
        std::optional<NumberMatch> expected;
    };
    const Case cases[] = {
        {"this slot", 1, 0, NumberMatch{1, 1, 0, start}},
        {"the previous slot", 2, -1, NumberMatch{2, 1, -1, start - 30}},
        {"two slots ahead", 3, 2, NumberMatch{3, 1, 2, start + 60}},
        {"an hour back, the last slot within reach", 1, -120,
         NumberMatch{1, 1, -120, start - 3600}},
        {"an hour ahead, the last slot within reach", 2, 120, NumberMatch{2, 1, 120, start + 3600}},
        {"one slot beyond an hour back", 1, -121, std::nullopt},
        {"one slot beyond an hour ahead", 3, 121, std::nullopt},
    };
    const auto keys = macs({"first-key", "second-key", "third-key"}, 30);
    const Reference numbers = reference(keys, 30, now);
    NumberIndex index(keys, 30, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t number = keys[c.key - 1].calc(at_slot(now, c.slot, 30));
        // The case is what it claims: no other slot within reach has the number by chance.
        ASSERT_EQ(search(numbers, number), c.expected);
        EXPECT_EQ(found(index, number, now), c.expected);
    }
    // A number that no key makes within the hour.
    std::uint32_t stranger = 12345;
    while (numbers.contains(stranger)) ++stranger;
    EXPECT_EQ(found(index, stranger, now), std::nullopt);
}

TEST(NumberIndexTest, APortWithoutKeysFindsNothing) {
    NumberIndex index({}, 30, 1);
    EXPECT_EQ(index.find(0, 1'700'000'000), (NumberLookup{std::nullopt, 120}));
}

TEST(NumberIndexTest, ANumberOfSeveralSlotsOrKeysIsTheNearestSlotsOfTheFirstKey) {
    // Found by search: key "collision" of port 22 makes 1616626816 in the one-second slots
    // 1701004326 and 1701008553, 4227 s apart: both within an hour of the slots between.
    constexpr std::uint32_t number = 1616626816;
    constexpr std::uint64_t early = 1'701'004'326;
    constexpr std::uint64_t late = 1'701'008'553;
    const auto key = macs({"collision"}, 1);
    ASSERT_EQ(key[0].calc(early), number);
    ASSERT_EQ(key[0].calc(late), number);

    NumberIndex index(key, 1, 1);
    EXPECT_EQ(found(index, number, early + 2113), (NumberMatch{1, 1, -2113, early}));
    EXPECT_EQ(found(index, number, early + 2114), (NumberMatch{1, 1, 2113, late}));
    // Out of reach of the early slot: only the late one.
    EXPECT_EQ(found(index, number, late + 10), (NumberMatch{1, 1, -10, late}));

    // The same key twice: both match in every slot, and the first key wins.
    const auto twice = macs({"same", "same"}, 30);
    NumberIndex same(twice, 30, 1);
    EXPECT_EQ(found(same, twice[1].calc(1'700'000'010), 1'700'000'020),
              (NumberMatch{1, 1, 0, 1'700'000'010}));
}

// Time moving forward by a second, by slots and past the whole window, standing still, going
// back a little and a lot: the index answers as the brute-force search does, for numbers at the
// edges of the window and numbers that have just left it.
TEST(NumberIndexTest, FollowsTimeForwardAndBackward) {
    for (const std::uint64_t period : {1u, 7u, 30u, 3600u, 86400u}) {
        SCOPED_TRACE(period);
        const auto keys = macs({"a", "b"}, period);
        NumberIndex index(keys, period, 1);
        const auto reach = static_cast<std::int64_t>(slots_within_an_hour(period));
        const auto slot = static_cast<std::int64_t>(period);
        const std::int64_t steps[] = {
            0,  1,         0,        slot,         3 * slot,           (2 * reach + 5) * slot,
            -1, -2 * slot, slot - 1, reach * slot, -(3 * reach) * slot};
        std::uint64_t now = 1'700'000'000;
        for (const std::int64_t step : steps) {
            const std::uint64_t before = now;
            now = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + step);
            SCOPED_TRACE(now);
            const Reference numbers = reference(keys, period, now);
            for (const std::int64_t offset : {0L, -1L, 1L, -reach, reach, -reach - 1, reach + 1}) {
                for (const std::uint64_t time :
                     {at_slot(now, offset, period), at_slot(before, offset, period)}) {
                    for (const auto& key : keys) {
                        const std::uint32_t number = key.calc(time);
                        EXPECT_EQ(found(index, number, now), search(numbers, number)) << time;
                    }
                }
            }
        }
    }
}

// After many steps forward, each removing and adding cells, every number within reach is found
// with its slot, and nothing else is.
TEST(NumberIndexTest, ManyStepsForwardKeepExactlyTheNumbersWithinReach) {
    constexpr std::uint64_t period = 5;
    const auto keys = macs({"x", "y", "z"}, period);
    NumberIndex index(keys, period, 1);
    std::mt19937 random(7);
    std::uint64_t now = 1'700'000'000;
    for (int step = 0; step < 60; ++step) {
        now += random() % 200;
        SCOPED_TRACE(now);
        const Reference numbers = reference(keys, period, now);
        for (const auto& [number, match] : numbers) ASSERT_EQ(found(index, number, now), match);
        for (const std::int64_t offset : {-721L, 721L}) {  // just out of reach
            for (const auto& key : keys) {
                const std::uint32_t number = key.calc(at_slot(now, offset, period));
                ASSERT_EQ(found(index, number, now), search(numbers, number));
            }
        }
        const auto stranger = static_cast<std::uint32_t>(random());
        ASSERT_EQ(found(index, stranger, now), search(numbers, stranger));
    }
}

// Grown a few numbers at a time while time moves on, the index never answers wrongly: what it
// finds is what a search of the whole hour finds, and it finds every number of a slot within
// what it says it searched. The slots nearest now come first.
TEST(NumberIndexTest, GrowingInBoundedStepsNeverAnswersWrongly) {
    constexpr std::uint64_t period = 60;  // 60 slots on each side
    constexpr std::uint32_t connections = 2;
    const auto keys = macs({"p", "q", "r"}, period);
    NumberIndex index(keys, period, connections);
    std::uint64_t now = 1'700'000'000;
    EXPECT_EQ(index.find(keys[0].calc(now), now), (NumberLookup{std::nullopt, std::nullopt}));
    EXPECT_EQ(index.grow(now, 5), 5u);
    EXPECT_EQ(index.find(keys[0].calc(now), now).searched, std::nullopt) << "one number short";
    EXPECT_EQ(index.grow(now, 1), 1u);
    EXPECT_EQ(index.find(keys[0].calc(now), now),
              (NumberLookup{NumberMatch{1, 1, 0, now / period * period}, 0}));

    std::uint64_t searched = 0;
    for (int step = 0; step < 200; ++step) {
        if (step % 10 == 9) now += period;
        SCOPED_TRACE(step);
        ASSERT_LE(index.grow(now, 7), 7u);
        for (const auto& [number, match] : reference(keys, period, now, connections)) {
            const NumberLookup lookup = index.find(number, now);
            ASSERT_TRUE(lookup.searched);
            if (lookup.match ||
                match.slot_offset * match.slot_offset <=
                    static_cast<std::int64_t>(*lookup.searched * *lookup.searched)) {
                ASSERT_EQ(lookup.match, match);
            }
        }
        searched = *index.find(0, now).searched;
    }
    EXPECT_TRUE(index.complete(now));
    EXPECT_EQ(searched, 60u);
    EXPECT_EQ(index.grow(now, 7), 0u);
}

// A jump back in time, or far ahead, starts the index anew: until it grows again it has
// searched nothing, and it claims nothing.
TEST(NumberIndexTest, AJumpStartsAnew) {
    const auto keys = macs({"a"}, 30);
    NumberIndex index(keys, 30, 1);
    std::uint64_t now = 1'700'000'000;
    index.grow(now, SIZE_MAX);
    ASSERT_TRUE(index.complete(now));
    for (const std::int64_t jump : {-30, 3 * 3600, 30}) {
        now = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + jump);
        SCOPED_TRACE(now);
        const NumberLookup lookup = index.find(keys[0].calc(now), now);
        if (jump == 30) {
            // One slot on: the window keeps what it had, less the slot at its far end.
            EXPECT_EQ(lookup.searched, 119u);
            EXPECT_TRUE(lookup.match);
        } else {
            EXPECT_EQ(lookup, (NumberLookup{std::nullopt, std::nullopt}));
        }
        index.grow(now, SIZE_MAX);
        EXPECT_EQ(index.find(keys[0].calc(now), now).match, (NumberMatch{1, 1, 0, now / 30 * 30}));
    }
}

}  // namespace
}  // namespace halvoran
