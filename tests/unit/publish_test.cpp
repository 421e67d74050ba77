// Which numbers are due and live: every active key's, each connection's, never a slot twice.
#include "daemon/main/publish.h"
#include "daemon/config/bounds.h"

#include <gmock/gmock.h>

#include "daemon/main/apply.h"

namespace halvoran {

// So that a failed comparison shows it.
void PrintTo(const Number& number, std::ostream* out) {
    *out << number.port << " . " << number.seq << " timeout " << number.timeout << "s";
}

namespace {

using ::testing::IsEmpty;

constexpr std::uint64_t t = 1'700'000'010;  // a multiple of 30

Config one_port(std::uint16_t port, std::vector<std::string> keys, std::uint64_t period,
                std::uint64_t tolerance, std::uint32_t connections = 1) {
    Config config;
    config.ports[port] = PortConfig{Psk{keys}, period, tolerance, std::nullopt, std::nullopt};
    config.ports[port].connections = connections;
    return config;
}

// The numbers of the slot that holds `slot` for each key in order, each connection's.
std::vector<Number> slot_numbers(std::uint16_t port, const std::vector<SeqMac>& keys,
                                 std::uint32_t connections, std::uint64_t slot,
                                 std::uint64_t timeout) {
    std::vector<Number> numbers;
    for (const SeqMac& key : keys) {
        for (std::uint32_t connection = 0; connection < connections; ++connection) {
            numbers.push_back({port, key.calc(slot, connection), timeout});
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
    EXPECT_EQ(web.keys[0].not_before, std::nullopt);
    EXPECT_EQ(web.keys[0].not_after, std::nullopt);
}

class DueNumbersTest : public ::testing::Test {
  protected:
    std::vector<Number> due(std::uint64_t now) {
        return due_numbers(config, authenticators, now, published);
    }

    Config config;
    Authenticators authenticators;
    PublishedSlots published;
};

// At the first second of each slot, every key's numbers, each connection's, once.
TEST_F(DueNumbersTest, EachSlotOnceWithEveryKeyAndConnection) {
    config = one_port(22, {"a", "b"}, 30, 10, 2);
    authenticators = authenticators_for(config);
    const std::vector<SeqMac> keys = {{"a", 22, 30}, {"b", 22, 30}};
    EXPECT_EQ(due(t), slot_numbers(22, keys, 2, t, 40));
    for (std::uint64_t now = t + 1; now < t + 30; ++now) EXPECT_THAT(due(now), IsEmpty()) << now;
    EXPECT_EQ(due(t + 30), slot_numbers(22, keys, 2, t + 30, 40));
    EXPECT_EQ(published.at(22).newest, t + 30);
}

TEST_F(DueNumbersTest, AStartInsideASlotPublishesItWithTheRestOfItsTime) {
    config = one_port(22, {"k"}, 30, 10);
    authenticators = authenticators_for(config);
    EXPECT_EQ(due(t + 17), slot_numbers(22, {{"k", 22, 30}}, 1, t, 23));
}

TEST_F(DueNumbersTest, EachPortAtItsOwnSlots) {
    config = one_port(22, {"k"}, 30, 10);
    config.ports[80] = PortConfig{Psk{std::string("w")}, 5, 0, std::nullopt, std::nullopt};
    authenticators = authenticators_for(config);
    EXPECT_EQ(due(t), joined(slot_numbers(22, {{"k", 22, 30}}, 1, t, 40),
                             slot_numbers(80, {{"w", 80, 5}}, 1, t, 5)));
    EXPECT_EQ(due(t + 5), slot_numbers(80, {{"w", 80, 5}}, 1, t + 5, 5));
}

TEST_F(DueNumbersTest, APortWithoutKeysPublishesNothing) {
    config = one_port(22, {}, 30, 10);
    authenticators = authenticators_for(config);
    EXPECT_THAT(due(t), IsEmpty());
    EXPECT_EQ(published.at(22).newest, t);
}

// A key publishes the slots that start within its dates, wherever in the slot the daemon is.
TEST_F(DueNumbersTest, AKeyPublishesOnlySlotsThatStartWithinItsDates) {
    config = one_port(22, {"unused"}, 30, 10);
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
        authenticators = {{22, {{{mac, c.not_before, c.not_after}}, 2}}};
        published.clear();
        EXPECT_EQ(due(t + 5),
                  c.publishes ? slot_numbers(22, {mac}, 2, t, 35) : std::vector<Number>{})
            << c.not_before.value_or(0) << " to " << c.not_after.value_or(0);
    }
}

// A slot is published once, whatever the wall clock does: a number used back then may have left
// the set of used numbers, and would open the port again.
TEST_F(DueNumbersTest, NoSlotTwiceWhenTheClockStepsBack) {
    config = one_port(22, {"k"}, 30, 10);
    authenticators = authenticators_for(config);
    ASSERT_EQ(due(t + 30).size(), 1u);
    for (const std::uint64_t back : {t + 29, t + 1, t - 3600}) {
        EXPECT_THAT(due(back), IsEmpty()) << t + 30 - back << " s back";
    }
    EXPECT_THAT(due(t + 31), IsEmpty()) << "the same slot again";
    EXPECT_EQ(due(t + 60), slot_numbers(22, {{"k", 22, 30}}, 1, t + 60, 40));
}

// After used numbers were lost, neither the main loop nor a table made anew publishes a slot up
// to the newest one published; the next one comes as usual.
TEST_F(DueNumbersTest, HeldBackSlotsWaitForTheNextUnpublishedOne) {
    config = one_port(22, {"k"}, 30, 10);
    config.ports[80] = PortConfig{Psk{std::string("w")}, 60, 10, std::nullopt, std::nullopt};
    authenticators = authenticators_for(config);
    ASSERT_EQ(due(t + 30).size(), 2u);
    EXPECT_EQ(hold_back_published(config, published), t + 30 + 60);
    EXPECT_EQ(published.at(22).resume, t + 60);
    EXPECT_EQ(published.at(80).resume, t + 90);

    const PortAuthenticators& ssh = authenticators.at(22);
    const PortTiming timing = config.timing(22);
    const std::uint64_t resume = published.at(22).resume;
    EXPECT_THAT(live_numbers(22, ssh, timing, t + 35, resume), IsEmpty());
    EXPECT_THAT(live_numbers(22, ssh, timing, t + 59, resume), IsEmpty());
    EXPECT_EQ(live_numbers(22, ssh, timing, t + 61, resume),
              slot_numbers(22, {{"k", 22, 30}}, 1, t + 60, 39))
        << "the slot before, published already, stays out";
    EXPECT_EQ(live_numbers(22, ssh, timing, t + 61).size(), 2u) << "without holding back";

    // A clock that stepped back to before the newest slot publishes nothing until it is past it.
    published.at(22).newest = 0;
    EXPECT_THAT(due(t + 30), IsEmpty());
    EXPECT_EQ(due(t + 60), slot_numbers(22, {{"k", 22, 30}}, 1, t + 60, 40));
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
// left, of every key and connection.
TEST(LiveNumbersTest, CurrentSlotAndEarlierOnesWithinTheTolerance) {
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
        const std::vector<SeqMac> keys = {{"a", 22, c.timing.period}, {"b", 22, c.timing.period}};
        const PortAuthenticators authenticators{{{keys[0], {}, {}}, {keys[1], {}, {}}}, 3};
        std::vector<Number> expected;
        for (const auto& [slot, left] : c.slots) {
            expected = joined(expected, slot_numbers(22, keys, 3, slot, left));
        }
        EXPECT_EQ(live_numbers(22, authenticators, c.timing, c.now), expected)
            << c.timing.period << "/" << c.timing.tolerance << " at " << c.now;
    }
}

// Each slot has the numbers of the keys that are active in it: a key that ended gives only its
// earlier slot's, while that lasts.
TEST(LiveNumbersTest, EachSlotWithTheKeysOfItsDates) {
    const SeqMac old_key("old", 22, 30), new_key("new", 22, 30);
    const PortAuthenticators authenticators{{{old_key, std::nullopt, t - 1}, {new_key, t, {}}}, 2};
    EXPECT_EQ(
        live_numbers(22, authenticators, {30, 10}, t + 5),
        joined(slot_numbers(22, {new_key}, 2, t, 35), slot_numbers(22, {old_key}, 2, t - 30, 5)));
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
