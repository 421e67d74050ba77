// Connections never wait for a slot: each admitted number makes way for its key's next one at
// once, never more than `connections` of a key's numbers wait in a slot, and raising the
// tolerance by a reload or a restart never lets a used number in again.
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/mac.h"
#include "tests/support/daemon.h"
#include "tests/support/isn_connect.h"
#include "tests/support/listing.h"
#include "tests/support/netns.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;
using testing::ConnectOutcome;
using testing::Daemon;

constexpr const char* alpha = "alpha-key-of-the-tests";
constexpr const char* beta = "beta-key-of-the-tests";

std::string config_with(int period, int tolerance, int connections) {
    return fmt::format(
        "ports:\n  2222:\n    psk: [\"{}\", \"{}\"]\n    period: {}\n    tolerance: {}\n"
        "    connections: {}\n    reject: true\n",
        alpha, beta, period, tolerance, connections);
}

class RefillDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HALVORAN_REQUIRE_NETNS();
        listener = testing::listen_on_loopback(2222);
    }

    void start(const std::string& text) {
        write(text);
        daemon.emplace(config);
        EXPECT_TRUE(daemon->wait_for("Setup done, starting main loop", 10s))
            << daemon->process().out();
    }
    void write(const std::string& text) {
        config = dir.write("config.yaml", text);
        std::filesystem::permissions(config, std::filesystem::perms(0600));
    }
    void stop() {
        daemon->process().signal(SIGTERM);
        EXPECT_EQ(daemon->process().wait(5s), 0);
        daemon.reset();
    }
    ConnectOutcome knock(const SeqMac& mac, std::uint64_t time, std::uint32_t index = 0) {
        return testing::connect_with_isn(2222, mac.calc(time, index)).outcome;
    }

    testing::TempDir dir;
    std::string config;
    std::optional<Daemon> daemon;
    testing::Socket listener;
};

TEST_F(RefillDaemonTest, ThirtyConnectionsInOneSlotWithTwoNumbersAtATime) {
    start(config_with(30, 10, 2));
    const SeqMac mac(alpha, 2222, 30);
    const std::uint64_t now = testing::published_slot(mac, 2222, 20);
    for (std::uint32_t index = 0; index < 30; ++index) {
        // The client paces itself so: a number comes once the one two before it was admitted.
        ASSERT_TRUE(testing::eventually(
            [&] { return testing::holds("valid_seq", 2222, mac.calc(now, index)); }, 2s))
            << index << "\n"
            << daemon->process().out();
        ASSERT_EQ(knock(mac, now, index), ConnectOutcome::established) << index;
        // Taken off the listener's queue: a SYN that finds the queue full uses its number up.
        Fd(accept(listener.get(), nullptr, nullptr));
        std::set<std::uint32_t> valid;
        for (const auto& element : testing::set_elements("valid_seq", 2222)) {
            valid.insert(element.seq);
        }
        std::size_t waiting = 0;
        for (std::uint32_t other = 0; other < 40; ++other) {
            waiting += valid.contains(mac.calc(now, other)) ? 1 : 0;
        }
        EXPECT_LE(waiting, 2u) << "after the connection of number " << index;
    }
    EXPECT_EQ(knock(mac, now, 7), ConnectOutcome::refused) << "used";
}

// Period 2 with tolerance 1 keeps a used number refused for 4 s, and its slot runs out 3 s after
// it begins; tolerance 60 would make the slot's numbers valid for a minute. Whichever way the new
// tolerance comes in, after the number's record ran out, the number stays refused.
TEST_F(RefillDaemonTest, RaisingTheToleranceNeverLetsAUsedNumberInAgain) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restart" : "reload");
        start(config_with(2, 1, 1));
        const SeqMac mac(alpha, 2222, 2);
        const std::uint64_t now = testing::published_slot(mac, 2222, 1);
        ASSERT_EQ(knock(mac, now), ConnectOutcome::established);
        const std::uint64_t slot = now - now % 2;
        ASSERT_TRUE(testing::eventually([&] { return epoch_now_s().value() >= slot + 6; }, 8s));
        write(config_with(2, 60, 1));
        if (restart) {
            stop();
            start(config_with(2, 60, 1));
        } else {
            const std::size_t before = daemon->records().size();
            daemon->process().signal(SIGHUP);
            ASSERT_TRUE(daemon->wait_for("Reloaded configuration", 5s, before))
                << daemon->process().out();
        }
        EXPECT_EQ(knock(mac, now), ConnectOutcome::refused) << "used before";
        stop();
        std::filesystem::remove_all(dir.path() + "/state");
    }
}

}  // namespace
}  // namespace halvoran
