#include "daemon/main/publish.h"
#include "daemon/main/apply.h"

#include <gtest/gtest.h>

namespace halvoran {
namespace {

struct Added {
    std::uint32_t seq;
    std::uint16_t port;
    std::uint64_t timeout;
    bool operator==(const Added&) const = default;
};

// A configuration with one port and the given keys, period and tolerance.
Config one_port(std::uint16_t port, std::vector<std::string> keys, std::uint64_t period,
                std::uint64_t tolerance) {
    Config config;
    config.ports[port] = PortConfig{Psk{keys}, period, tolerance, std::nullopt, std::nullopt};
    return config;
}

class PublishTest : public ::testing::Test {
  protected:
    void apply(const Config& config) {
        for (const auto& [port, entry] : config.ports) {
            auto& macs = authenticators[port];
            const auto keys = config.psk(port).value();
            for (const auto& key : keys) {
                macs.emplace_back(key, port, config.timing(port).period);
            }
        }
    }
    std::vector<Added> pass(const Config& config, std::uint64_t now) {
        std::vector<Added> added;
        for (const auto& port : due_numbers(config, authenticators, now, published)) {
            for (const auto& n : port.numbers) added.push_back({n.seq, port.port, n.timeout});
        }
        return added;
    }

    Authenticators authenticators;
    PublishedSlots published;
};

constexpr std::uint64_t t = 1'700'000'010;  // a multiple of 30

TEST_F(PublishTest, PublishesOncePerSlotAtItsFirstSecond) {
    const Config config = one_port(22, {"k"}, 30, 10);
    apply(config);
    const SeqMac mac("k", 22, 30);

    EXPECT_EQ(pass(config, t), (std::vector<Added>{{mac.calc(t), 22, 40}}));
    for (std::uint64_t now = t + 1; now < t + 30; ++now) {
        EXPECT_TRUE(pass(config, now).empty()) << now - t;
    }
    EXPECT_EQ(pass(config, t + 30), (std::vector<Added>{{mac.calc(t + 30), 22, 40}}));
}

TEST_F(PublishTest, StartInsideASlotPublishesAtOnceWithTheRestOfTheSlot) {
    const Config config = one_port(22, {"k"}, 30, 10);
    apply(config);
    const auto added = pass(config, t + 17);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].timeout, 23u);
    EXPECT_EQ(added[0].seq, SeqMac("k", 22, 30).calc(t));
}

TEST_F(PublishTest, EveryKeyInKeyOrderWithOneTimeout) {
    const Config config = one_port(443, {"first", "second"}, 5, 0);
    apply(config);
    EXPECT_EQ(pass(config, t + 2),
              (std::vector<Added>{{SeqMac("first", 443, 5).calc(t), 443, 3},
                                  {SeqMac("second", 443, 5).calc(t), 443, 3}}));
}

TEST_F(PublishTest, PortWithoutKeysPublishesNothing) {
    const Config config = one_port(22, {}, 30, 10);
    apply(config);
    EXPECT_TRUE(pass(config, t).empty());
    EXPECT_EQ(published.at(22).newest, t);
}

// A slot is published once, whatever the wall clock does: a number used back then may have
// left the set of used numbers, and would open the port again.
TEST_F(PublishTest, NoSlotIsPublishedTwiceWhenTheClockStepsBack) {
    const Config config = one_port(22, {"k"}, 30, 10);
    apply(config);
    const SeqMac mac("k", 22, 30);
    ASSERT_EQ(pass(config, t + 30).size(), 1u);
    for (const std::uint64_t back : {t + 29, t + 1, t - 3600}) {
        EXPECT_TRUE(pass(config, back).empty()) << t + 30 - back << " s back";
    }
    EXPECT_TRUE(pass(config, t + 31).empty()) << "the same slot again";
    EXPECT_EQ(pass(config, t + 60), (std::vector<Added>{{mac.calc(t + 60), 22, 40}}));
}

// After a step back, set-up and restoring publish no slot up to the newest published one either.
TEST_F(PublishTest, AfterAStepBackLiveNumbersWaitForTheNextUnpublishedSlot) {
    const Config config = one_port(22, {"k"}, 30, 10);
    apply(config);
    ASSERT_EQ(pass(config, t + 30).size(), 1u);
    EXPECT_EQ(hold_back_published(config, published), t + 60);
    const std::uint64_t resume = published.at(22).resume;
    const auto& macs = authenticators.at(22);
    EXPECT_TRUE(live_numbers(macs, config.timing(22), t + 35, resume).empty());
    EXPECT_TRUE(live_numbers(macs, config.timing(22), t + 59, resume).empty());
    EXPECT_EQ(live_numbers(macs, config.timing(22), t + 61, resume),
              (std::vector<Element>{{macs[0].calc(t + 60), 39}}))
        << "the slot before, published already, stays out";
    EXPECT_EQ(live_numbers(macs, config.timing(22), t + 61).size(), 2u) << "without a step";
}

TEST(NumberTimeoutTest, RunsUntilTheToleranceAfterTheSlot) {
    struct Case {
        PortTiming timing;
        std::uint64_t now;
        std::uint64_t timeout;
    };
    const Case cases[] = {
        {{30, 10}, t, 40},    {{30, 10}, t + 29, 11}, {{30, 0}, t + 5, 25},
        {{5, 60}, t + 4, 61}, {{1, 0}, t, 1},         {{86400, 86400}, 86400, 172800},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(number_timeout(c.timing, c.now), c.timeout)
            << c.timing.period << "/" << c.timing.tolerance;
    }
}

// Every slot whose numbers are still valid, each number with the seconds it has left.
TEST(LiveNumbersTest, CurrentSlotAndEarlierOnesWithinTheTolerance) {
    struct Case {
        PortTiming timing;
        std::uint64_t now;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> slots;  // slot time, seconds left
    };
    const Case cases[] = {
        {{30, 10}, t, {{t, 40}, {t - 30, 10}}},
        {{30, 10}, t + 9, {{t, 31}, {t - 30, 1}}},
        {{30, 10}, t + 10, {{t, 30}}},
        {{30, 0}, t + 7, {{t, 23}}},
        {{5, 12}, t, {{t, 17}, {t - 5, 12}, {t - 10, 7}, {t - 15, 2}}},
        {{30, 10}, 3, {{0, 37}}},  // no slot before the epoch
    };
    for (const auto& c : cases) {
        const std::vector<SeqMac> macs = [&] {
            std::vector<SeqMac> m;
            m.emplace_back("a", 22, c.timing.period);
            m.emplace_back("b", 22, c.timing.period);
            return m;
        }();
        std::vector<Element> expected;
        for (const auto& [slot, left] : c.slots) {
            for (const auto& mac : macs) expected.push_back({mac.calc(slot), left});
        }
        EXPECT_EQ(live_numbers(macs, c.timing, c.now), expected)
            << c.timing.period << "/" << c.timing.tolerance << " at " << c.now;
    }
}

// Expired numbers count against a set's size until the collector runs, every 2 × timeout: the
// size covers every slot of 3 × timeout, and never less than 8 + T/P per key.
TEST(SetSettingsTest, TimeoutAndSizeFollowPeriodToleranceAndKeys) {
    struct Case {
        PortTiming timing;
        std::size_t keys;
        std::uint64_t timeout;
        std::uint64_t size;
    };
    const Case cases[] = {
        {{30, 10}, 2, 50, 16},
        {{30, 10}, 3, 50, 24},
        {{5, 60}, 1, 125, 76},
        {{30, 29}, 1, 88, 10},
        {{30, 0}, 1, 30, 8},
        {{2, 10}, 1, 22, 34},
        {{1, 86400}, 10, 172801, 5184040},
        {{30, 10}, 0, 50, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set_timeout(c.timing), c.timeout);
        EXPECT_EQ(set_size(c.timing, c.keys), c.size);
    }
}

}  // namespace
}  // namespace halvoran
