// Which numbers the publisher publishes: every active key's first numbers of each slot once, a
// replacement for each admitted one at once, never a used number, and never a slot twice.
#include "daemon/main/publisher.h"

#include <gmock/gmock.h>

#include "daemon/config/bounds.h"

namespace halvoran {

// So that a failed comparison shows it.
void PrintTo(const Number& number, std::ostream* out) {
    *out << number.port << " . " << number.seq << " timeout " << number.timeout << "s";
}

namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

constexpr std::uint64_t t = 1'700'000'010;  // a multiple of 30

Config one_port(std::uint16_t port, std::vector<std::string> keys, std::uint64_t period,
                std::uint64_t tolerance, std::uint32_t connections = 1) {
    Config config;
    config.ports[port] = PortConfig{Psk{keys}, period, tolerance, std::nullopt, std::nullopt};
    config.ports[port].connections = connections;
    return config;
}

Publisher publisher_of(const Config& config) {
    return Publisher(config, authenticators_for(config));
}

// The numbers `first` to `first + count - 1` of the slot that holds `slot`, for each key in order.
std::vector<Number> slot_numbers(std::uint16_t port, const std::vector<SeqMac>& keys,
                                 std::uint32_t count, std::uint64_t slot, std::uint64_t timeout,
                                 std::uint32_t first = 0) {
    std::vector<Number> numbers;
    for (const SeqMac& key : keys) {
        for (std::uint32_t index = first; index < first + count; ++index) {
            numbers.push_back({port, key.calc(slot, index), timeout});
        }
    }
    return numbers;
}

std::vector<Number> joined(std::vector<Number> first, const std::vector<Number>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(AuthenticatorsForTest, EveryPortsKeysInOrderWithItsPeriodAndConnections) {
    Config config = one_port(22, {"a", "b"}, 30, 10, 3);
    config.global = PortConfig{Psk{std::string("g")}, 60, std::nullopt, std::nullopt, std::nullopt};
    config.ports[80] = {};
    const Authenticators authenticators = authenticators_for(config);
    ASSERT_EQ(authenticators.size(), 2u);
    const PortAuthenticators& ssh = authenticators.at(22);
    ASSERT_EQ(ssh.keys.size(), 2u);
    EXPECT_EQ(ssh.connections, 3u);
    EXPECT_EQ(ssh.keys[0].mac.calc(t, 2), SeqMac("a", 22, 30).calc(t, 2));
    EXPECT_EQ(ssh.keys[1].mac.calc(t), SeqMac("b", 22, 30).calc(t));
    const PortAuthenticators& web = authenticators.at(80);
    ASSERT_EQ(web.keys.size(), 1u);
    EXPECT_EQ(web.connections, 1u);
    EXPECT_EQ(web.keys[0].mac.calc(t), SeqMac("g", 80, 60).calc(t));
}

// At the first second of each slot, every key's first numbers, once.
TEST(DueTest, EachSlotOnceWithEveryKeysFirstNumbers) {
    Publisher publisher = publisher_of(one_port(22, {"a", "b"}, 30, 10, 2));
    const std::vector<SeqMac> keys = {{"a", 22, 30}, {"b", 22, 30}};
    EXPECT_EQ(publisher.due(t), slot_numbers(22, keys, 2, t, 40));
    for (std::uint64_t now = t + 1; now < t + 30; ++now) {
        EXPECT_THAT(publisher.due(now), IsEmpty()) << now;
    }
    EXPECT_EQ(publisher.due(t + 30), slot_numbers(22, keys, 2, t + 30, 40));
}

TEST(DueTest, AStartInsideASlotPublishesItWithTheRestOfItsTime) {
    Publisher publisher = publisher_of(one_port(22, {"k"}, 30, 10));
    EXPECT_EQ(publisher.due(t + 17), slot_numbers(22, {{"k", 22, 30}}, 1, t, 23));
}

TEST(DueTest, EachPortAtItsOwnSlots) {
    Config config = one_port(22, {"k"}, 30, 10);
    config.ports[80] = PortConfig{Psk{std::string("w")}, 5, 0, std::nullopt, std::nullopt};
    Publisher publisher = publisher_of(config);
    EXPECT_EQ(publisher.due(t), joined(slot_numbers(22, {{"k", 22, 30}}, 1, t, 40),
                                       slot_numbers(80, {{"w", 80, 5}}, 1, t, 5)));
    EXPECT_EQ(publisher.due(t + 5), slot_numbers(80, {{"w", 80, 5}}, 1, t + 5, 5));
}

// A key publishes the slots that start within its dates, wherever in the slot the daemon is.
TEST(DueTest, AKeyPublishesOnlySlotsThatStartWithinItsDates) {
    const Config config = one_port(22, {"unused"}, 30, 10);
    const SeqMac mac("k", 22, 30);
    const struct {
        std::optional<std::uint64_t> not_before;
        std::optional<std::uint64_t> not_after;
        bool publishes;
    } cases[] = {
        {std::nullopt, std::nullopt, true},
        {t, std::nullopt, true},
        {t + 1, std::nullopt, false},
        {std::nullopt, t, true},
        {std::nullopt, t - 1, false},
        {t, t, true},
        {t - 60, t + 60, true},
        {t + 1, t + 60, false},
    };
    for (const auto& c : cases) {
        Publisher publisher(config, {{22, {{{mac, c.not_before, c.not_after}}, 2}}});
        EXPECT_EQ(publisher.due(t + 5),
                  c.publishes ? slot_numbers(22, {mac}, 2, t, 35) : std::vector<Number>{})
            << c.not_before.value_or(0) << " to " << c.not_after.value_or(0);
    }
}

// A slot is published once, whatever the wall clock does: a number used back then may have left
// the set of used numbers, and would open the port again.
TEST(DueTest, NoSlotTwiceWhenTheClockStepsBack) {
    Publisher publisher = publisher_of(one_port(22, {"k"}, 30, 10));
    ASSERT_EQ(publisher.due(t + 30).size(), 1u);
    for (const std::uint64_t back : {t + 29, t + 1, t - 3600}) {
        EXPECT_THAT(publisher.due(back), IsEmpty()) << t + 30 - back << " s back";
    }
    EXPECT_THAT(publisher.due(t + 31), IsEmpty()) << "the same slot again";
    EXPECT_EQ(publisher.due(t + 60), slot_numbers(22, {{"k", 22, 30}}, 1, t + 60, 40));
}

// After a step back, neither the main loop nor a table made anew publishes a slot up to the newest
// one published; the next one comes as usual.
TEST(DueTest, HeldBackSlotsWaitForTheNextUnpublishedOne) {
    Config config = one_port(22, {"k"}, 30, 10);
    config.ports[80] = PortConfig{Psk{std::string("w")}, 60, 10, std::nullopt, std::nullopt};
    Publisher publisher = publisher_of(config);
    ASSERT_EQ(publisher.due(t + 30).size(), 2u);
    EXPECT_EQ(publisher.hold_back(), t + 30 + 60);
    EXPECT_EQ(publisher.published().at(22).resume, t + 60);
    EXPECT_EQ(publisher.published().at(80).resume, t + 90);

    EXPECT_THAT(publisher.live(22, t + 35), IsEmpty());
    EXPECT_THAT(publisher.live(22, t + 59), IsEmpty());
    EXPECT_EQ(publisher.live(22, t + 61), slot_numbers(22, {{"k", 22, 30}}, 1, t + 60, 39))
        << "the slot before, published already, stays out";
}

// When the last run's used numbers are unknown, the current slots wait for the next ones.
TEST(DueTest, WithheldCurrentSlotsWaitForTheNext) {
    Publisher publisher = publisher_of(one_port(22, {"k"}, 30, 10));
    EXPECT_EQ(publisher.withhold_current(t + 12), t + 30);
    EXPECT_THAT(publisher.live(22, t + 12), IsEmpty());
    EXPECT_THAT(publisher.due(t + 29), IsEmpty());
    EXPECT_EQ(publisher.due(t + 30), slot_numbers(22, {{"k", 22, 30}}, 1, t + 30, 40));
}

TEST(NumberTimeoutTest, RunsUntilTheToleranceAfterTheSlot) {
    const struct {
        PortTiming timing;
        std::uint64_t now;
        std::uint64_t timeout;
    } cases[] = {
        {{30, 10}, t, 40},    {{30, 10}, t + 29, 11}, {{30, 0}, t + 5, 25},
        {{5, 60}, t + 4, 61}, {{1, 0}, t, 1},         {{86400, 86400}, 86400, 172800},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(number_timeout(c.timing, c.now), c.timeout)
            << c.timing.period << "/" << c.timing.tolerance;
    }
}

// Every slot whose numbers are still valid, newest first, each number with the seconds it has
// left, of every key.
TEST(LiveTest, CurrentSlotAndEarlierOnesWithinTheTolerance) {
    const struct {
        PortTiming timing;
        std::uint64_t now;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> slots;  // slot time, seconds left
    } cases[] = {
        {{30, 10}, t, {{t, 40}, {t - 30, 10}}},
        {{30, 10}, t + 9, {{t, 31}, {t - 30, 1}}},
        {{30, 10}, t + 10, {{t, 30}}},
        {{30, 0}, t + 7, {{t, 23}}},
        {{5, 12}, t, {{t, 17}, {t - 5, 12}, {t - 10, 7}, {t - 15, 2}}},
        {{30, 10}, 3, {{0, 37}}},  // no slot before the epoch
    };
    for (const auto& c : cases) {
        Config config = one_port(22, {"a", "b"}, c.timing.period, c.timing.tolerance, 3);
        Publisher publisher = publisher_of(config);
        const std::vector<SeqMac> keys = {{"a", 22, c.timing.period}, {"b", 22, c.timing.period}};
        std::vector<Number> expected;
        for (const auto& [slot, left] : c.slots) {
            expected = joined(expected, slot_numbers(22, keys, 3, slot, left));
        }
        EXPECT_EQ(publisher.live(22, c.now), expected)
            << c.timing.period << "/" << c.timing.tolerance << " at " << c.now;
    }
}

// Each slot has the numbers of the keys that are active in it: a key that ended gives only its
// earlier slot's, while that lasts.
TEST(LiveTest, EachSlotWithTheKeysOfItsDates) {
    const SeqMac old_key("old", 22, 30), new_key("new", 22, 30);
    Publisher publisher(one_port(22, {"unused"}, 30, 10),
                        {{22, {{{old_key, std::nullopt, t - 1}, {new_key, t, {}}}, 2}}});
    EXPECT_EQ(publisher.live(22, t + 5), joined(slot_numbers(22, {new_key}, 2, t, 35),
                                                slot_numbers(22, {old_key}, 2, t - 30, 5)));
}

// Each admitted number gives way to its key's next number of the slot, with the slot's time left:
// any number of connections in one slot, never more than `connections` numbers waiting.
TEST(RefillTest, EachAdmissionBringsTheKeysNextNumberOfItsSlot) {
    Publisher publisher = publisher_of(one_port(22, {"a", "b"}, 30, 10, 2));
    const SeqMac a("a", 22, 30);
    // Past the tolerance of the slot before, which would have numbers waiting too.
    ASSERT_EQ(publisher.due(t + 10).size(), 4u);
    for (std::uint32_t used = 0; used < 30; ++used) {
        const std::uint64_t now = t + 10 + used / 2;
        const Refill refill = publisher.admitted(22, a.calc(t, used), now);
        EXPECT_EQ(refill.add, slot_numbers(22, {a}, 1, t, t + 40 - now, used + 2)) << used;
        EXPECT_EQ(refill.remove, (std::vector<Number>{{22, a.calc(t, used), 1}})) << used;
        EXPECT_EQ(publisher.live(22, now).size(), 4u) << "two of each key wait, " << used;
    }
    EXPECT_EQ(publisher.origin(22, a.calc(t, 31)), (NumberOrigin{0, t, 31, false}));
    EXPECT_EQ(publisher.origin(22, a.calc(t, 7)), (NumberOrigin{0, t, 7, true}));
}

TEST(RefillTest, NothingForANumberOfNoLiveSlotOrOneUsedBefore) {
    Publisher publisher = publisher_of(one_port(22, {"k"}, 30, 10));
    const SeqMac k("k", 22, 30);
    ASSERT_EQ(publisher.due(t).size(), 1u);
    const Refill first = publisher.admitted(22, k.calc(t), t + 1);
    ASSERT_EQ(first.add.size(), 1u);
    EXPECT_THAT(publisher.admitted(22, k.calc(t), t + 2).add, IsEmpty()) << "twice";
    EXPECT_THAT(publisher.admitted(22, 12345, t + 2).add, IsEmpty()) << "not published";
    EXPECT_THAT(publisher.admitted(80, k.calc(t, 1), t + 2).add, IsEmpty()) << "another port";
    // The next slot began; the previous one lives 10 s more, and ran out at t + 40.
    ASSERT_EQ(publisher.due(t + 30).size(), 1u);
    EXPECT_EQ(publisher.admitted(22, k.calc(t, 1), t + 35).add, slot_numbers(22, {k}, 1, t, 5, 2));
    EXPECT_THAT(publisher.admitted(22, k.calc(t, 2), t + 40).add, IsEmpty()) << "ran out";
}

// Used numbers are known whatever the table went through: a table made anew publishes the next
// numbers past them, and they stay refused for as long as any configuration applied asks.
TEST(UsedNumbersTest, ATableMadeAnewSkipsThemAndKeepsThemRefused) {
    const Config config = one_port(22, {"k"}, 30, 10, 2);
    const SeqMac k("k", 22, 30);
    Publisher before = publisher_of(config);
    ASSERT_EQ(before.due(t + 10).size(), 2u);
    for (std::uint32_t used = 0; used < 5; ++used) before.admitted(22, k.calc(t, used), t + 11);

    // A restart: the state file's used numbers, in a publisher that knows nothing else.
    Publisher after = publisher_of(config);
    after.remember_used(before.used(t + 12), t + 12);
    EXPECT_EQ(after.live(22, t + 12), slot_numbers(22, {k}, 2, t, 28, 5));
    EXPECT_THAT(after.used(t + 12), UnorderedElementsAreArray(before.used(t + 12)));

    // A reload that raises the tolerance keeps them refused as much longer as it asks, while the
    // slots before come back to life with their numbers that were not used.
    const Config longer = one_port(22, {"k"}, 30, 60, 2);
    Publisher reloaded = after.reconfigured(longer, authenticators_for(longer), t + 12);
    for (const Number& number : reloaded.used(t + 12)) {
        EXPECT_EQ(number.timeout, 49u + 100u) << number.seq;
    }
    const std::vector<Number> live = reloaded.live(22, t + 12);
    EXPECT_EQ(live.size(), 2u) << "the slots before ran out under the old tolerance";
    for (const Number& number : live) {
        EXPECT_FALSE(before.origin(22, number.seq) && before.origin(22, number.seq)->used);
    }
    // A lower tolerance shortens nothing.
    const Config lower = one_port(22, {"k"}, 30, 0, 2);
    EXPECT_EQ(after.reconfigured(lower, authenticators_for(lower), t + 12).used(t + 12),
              after.used(t + 12));
}

// The uses of a slot's numbers are known while the slot lives, and a while longer; a slot that
// ran out before a reload that raises the tolerance stays out, as its uses may be forgotten.
TEST(UsedNumbersTest, ALongerToleranceRevivesOnlySlotsThatStillLived) {
    const Config config = one_port(22, {"k"}, 30, 10);
    const Config longer = one_port(22, {"k"}, 30, 100);
    const SeqMac k("k", 22, 30);
    const struct {
        std::uint64_t now;
        std::vector<std::uint64_t> slots;  // published at `now` after the reload, newest first
    } cases[] = {
        {t + 5, {t, t - 30}},  // the slot before lived until t + 10
        {t + 10, {t}},
        {t + 35, {t + 30, t}},  // t ran out at t + 40 under the old tolerance
        {t + 45, {t + 30}},
    };
    for (const auto& c : cases) {
        Publisher publisher = publisher_of(config);
        ASSERT_FALSE(publisher.due(c.now).empty());
        Publisher reloaded = publisher.reconfigured(longer, authenticators_for(longer), c.now);
        std::vector<Number> expected;
        for (const std::uint64_t slot : c.slots) {
            expected = joined(expected, slot_numbers(22, {k}, 1, slot, slot + 130 - c.now));
        }
        EXPECT_EQ(reloaded.live(22, c.now), expected) << c.now - t;
    }
}

// A number used without the daemon seeing it (it learns it from the table) waits no more, and the
// next table gets another in its place.
TEST(UsedNumbersTest, AUseLearnedFromTheTableStopsTheNumberWaiting) {
    Publisher publisher = publisher_of(one_port(22, {"k"}, 30, 10, 2));
    const SeqMac k("k", 22, 30);
    ASSERT_EQ(publisher.due(t + 10).size(), 2u);
    publisher.remember_used({{22, k.calc(t, 0), 50}}, t + 13);
    EXPECT_EQ(publisher.live(22, t + 13), slot_numbers(22, {k}, 2, t, 27, 1));
}

TEST(UsedNumbersTest, LostAdmissionsLeaveTheUseUnknownUntilTheirNumbersRanOut) {
    Publisher publisher = publisher_of(one_port(22, {"k"}, 30, 10));
    EXPECT_TRUE(publisher.knows_every_use(t));
    publisher.admissions_lost(t);
    EXPECT_FALSE(publisher.knows_every_use(t + 49));
    EXPECT_TRUE(publisher.knows_every_use(t + 50));
}

// A used number stays refused P + 2T; each set holds a port's numbers of every slot that one of
// them can live in, with the two seconds the kernel's collector may take.
TEST(PortSetElementsTest, FollowPeriodToleranceKeysAndConnections) {
    const struct {
        PortTiming timing;
        std::size_t keys;
        std::uint32_t connections;
        std::uint64_t used;
        std::uint64_t elements;
    } cases[] = {
        {{30, 10}, 1, 1, 50, 3},
        {{30, 10}, 2, 3, 50, 18},
        {{30, 0}, 1, 1, 30, 3},
        {{30, 14}, 1, 1, 58, 3},
        {{30, 15}, 1, 1, 60, 4},
        {{5, 60}, 1, 1, 125, 27},
        {{1, 86400}, 10, 1, 172801, 1728040},
        {{30, 10}, 0, 1, 50, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(used_timeout(c.timing), c.used);
        EXPECT_EQ(port_set_elements(c.timing, c.keys, c.connections), c.elements)
            << c.timing.period << "/" << c.timing.tolerance << " × " << c.keys << " × "
            << c.connections;
    }
}

}  // namespace
}  // namespace halvoran
