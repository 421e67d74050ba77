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
    *out << "key " << match.key << ", slot offset " << match.slot_offset << ", start "
         << match.slot_start;
}

namespace {

using Reference = std::map<std::uint32_t, NumberMatch>;

// The answers by brute force: every key's number of every slot within reach of `now`'s, the
// nearest slot first, then the earlier one, then the first key.
Reference reference(const std::vector<SeqMac>& keys, std::uint64_t period, std::uint64_t now) {
    Reference numbers;
    const auto reach = static_cast<std::int64_t>(slots_within_an_hour(period));
    const auto current = static_cast<std::int64_t>(now / period);
    for (std::int64_t distance = 0; distance <= reach; ++distance) {
        for (const std::int64_t offset : {-distance, distance}) {
            if (current + offset < 0) continue;
            const auto slot = static_cast<std::uint64_t>(current + offset);
            for (std::size_t key = 0; key < keys.size(); ++key) {
                numbers.try_emplace(keys[key].calc(slot * period),
                                    NumberMatch{key + 1, offset, slot * period});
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
        {"this slot", 1, 0, NumberMatch{1, 0, start}},
        {"the previous slot", 2, -1, NumberMatch{2, -1, start - 30}},
        {"two slots ahead", 3, 2, NumberMatch{3, 2, start + 60}},
        {"an hour back, the last slot within reach", 1, -120, NumberMatch{1, -120, start - 3600}},
        {"an hour ahead, the last slot within reach", 2, 120, NumberMatch{2, 120, start + 3600}},
        {"one slot beyond an hour back", 1, -121, std::nullopt},
        {"one slot beyond an hour ahead", 3, 121, std::nullopt},
    };
    const auto keys = macs({"first-key", "second-key", "third-key"}, 30);
    const Reference numbers = reference(keys, 30, now);
    NumberIndex index(keys, 30);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t number = keys[c.key - 1].calc(at_slot(now, c.slot, 30));
        // The case is what it claims: no other slot within reach has the number by chance.
        ASSERT_EQ(search(numbers, number), c.expected);
        EXPECT_EQ(index.find(number, now), c.expected);
    }
    // A number that no key makes within the hour.
    std::uint32_t stranger = 12345;
    while (numbers.contains(stranger)) ++stranger;
    EXPECT_EQ(index.find(stranger, now), std::nullopt);
}

TEST(NumberIndexTest, APortWithoutKeysFindsNothing) {
    NumberIndex index({}, 30);
    EXPECT_EQ(index.find(0, 1'700'000'000), std::nullopt);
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

    NumberIndex index(key, 1);
    EXPECT_EQ(index.find(number, early + 2113), (NumberMatch{1, -2113, early}));
    EXPECT_EQ(index.find(number, early + 2114), (NumberMatch{1, 2113, late}));
    // Out of reach of the early slot: only the late one.
    EXPECT_EQ(index.find(number, late + 10), (NumberMatch{1, -10, late}));

    // The same key twice: both match in every slot, and the first key wins.
    const auto twice = macs({"same", "same"}, 30);
    NumberIndex same(twice, 30);
    EXPECT_EQ(same.find(twice[1].calc(1'700'000'010), 1'700'000'020),
              (NumberMatch{1, 0, 1'700'000'010}));
}

// Time moving forward by a second, by slots and past the whole window, standing still, going
// back a little and a lot: the index answers as the brute-force search does, for numbers at the
// edges of the window and numbers that have just left it.
TEST(NumberIndexTest, FollowsTimeForwardAndBackward) {
    for (const std::uint64_t period : {1u, 7u, 30u, 3600u, 86400u}) {
        SCOPED_TRACE(period);
        const auto keys = macs({"a", "b"}, period);
        NumberIndex index(keys, period);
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
                        EXPECT_EQ(index.find(number, now), search(numbers, number)) << time;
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
    NumberIndex index(keys, period);
    std::mt19937 random(7);
    std::uint64_t now = 1'700'000'000;
    for (int step = 0; step < 60; ++step) {
        now += random() % 200;
        SCOPED_TRACE(now);
        const Reference numbers = reference(keys, period, now);
        for (const auto& [number, match] : numbers) ASSERT_EQ(index.find(number, now), match);
        for (const std::int64_t offset : {-721L, 721L}) {  // just out of reach
            for (const auto& key : keys) {
                const std::uint32_t number = key.calc(at_slot(now, offset, period));
                ASSERT_EQ(index.find(number, now), search(numbers, number));
            }
        }
        const auto stranger = static_cast<std::uint32_t>(random());
        ASSERT_EQ(index.find(stranger, now), search(numbers, stranger));
    }
}

}  // namespace
}  // namespace halvoran
