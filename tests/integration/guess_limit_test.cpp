// Nobody guesses their way in: a source that sends more wrong numbers than its budget is refused
// even with a right one while others get in, a trusted source is not limited, an IPv6 /64 counts
// as one source, a block ends after its time, and the daemon says so.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/mac.h"
#include "tests/support/daemon.h"
#include "tests/support/isn_connect.h"
#include "tests/support/listing.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;
using testing::ConnectOutcome;
using testing::Daemon;

constexpr const char* key = "alpha-key-of-the-tests";
constexpr std::uint16_t port = 2222;

class GuessLimitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HALVORAN_REQUIRE_NETNS();
        // Sources of one /64 and of another, beside loopback's own.
        for (const char* address : {"2001:db8:1::1/64", "2001:db8:1::2/64", "2001:db8:2::1/64"}) {
            ASSERT_EQ(testing::run({"ip", "addr", "add", address, "dev", "lo", "nodad"}).status, 0);
        }
        listener = testing::listen_everywhere(port);
        metrics = dir.path() + "/metrics.prom";
        config = dir.write("config.yaml",
                           fmt::format("ports:\n  {}:\n    psk: \"{}\"\n    reject: true\n"
                                       "    audit: admitted\n"
                                       "    guess_limit: {{guesses: 5, block: 3, trust: 600}}\n"
                                       "metrics_file: {}\n",
                                       port, key, metrics));
        std::filesystem::permissions(config, std::filesystem::perms(0600));
        daemon.emplace(config);
        ASSERT_TRUE(daemon->wait_for("Setup done, starting main loop", 10s))
            << daemon->process().out();
        now = testing::published_slot(mac, port, 10);
    }

    // A knock with the slot's number `index`, once the daemon has published it: a number comes
    // once the one before it was admitted, as a client paces itself.
    ConnectOutcome knock(const std::string& source, std::uint32_t index = 0) {
        EXPECT_TRUE(testing::eventually(
            [&] { return testing::holds("valid_seq", port, mac.calc(now, index)); }, 2s))
            << index;
        return testing::connect_from(source, destination(source), port, mac.calc(now, index))
            .outcome;
    }
    // Refused: a number that no key makes.
    void guess(const std::string& source, int times) {
        for (int i = 0; i < times; ++i) {
            ASSERT_EQ(testing::connect_from(source, destination(source), port, 7919u + i).outcome,
                      ConnectOutcome::refused)
                << source << " guess " << i;
        }
    }
    static std::string destination(const std::string& source) {
        return source.find(':') != std::string::npos ? "2001:db8:1::1" : "127.0.0.1";
    }

    testing::TempDir dir;
    std::string config;
    std::string metrics;
    std::optional<Daemon> daemon;
    testing::Socket listener;
    const SeqMac mac{key, port, 30};
    std::uint64_t now = 0;
};

// Five wrong numbers are the budget; the sixth blocks the source, right numbers included, for
// three seconds, while another source gets in. The daemon says so once, and counts it.
TEST_F(GuessLimitTest, ASourceOverItsBudgetIsRefusedARightNumberUntilTheBlockEnds) {
    const std::size_t before = daemon->records().size();
    EXPECT_EQ(knock("127.0.0.3"), ConnectOutcome::established) << "another source";
    guess("127.0.0.2", 6);
    EXPECT_EQ(knock("127.0.0.2", 1), ConnectOutcome::refused) << "blocked";
    guess("127.0.0.2", 3);
    const auto blocked = daemon->wait_for("Blocked 127.0.0.2 for 3 s", 3s, before);
    ASSERT_TRUE(blocked) << daemon->process().out();
    int lines = 0;
    for (const auto& message : daemon->messages_from(before)) {
        lines += message.starts_with(
                     "Blocked 127.0.0.2 for 3 s: it sent more than 5 wrong "
                     "numbers to protected ports within a minute, the last to "
                     "port 2222")
                     ? 1
                     : 0;
    }
    EXPECT_EQ(lines, 1) << "one record per source and block";
    ASSERT_TRUE(testing::eventually(
        [&] {
            std::ifstream file(metrics);
            std::stringstream text;
            text << file.rdbuf();
            return text.str().find("halvoran_guess_blocks_total{budget=\"2222\"} 1\n") !=
                   std::string::npos;
        },
        25s));  // written every ten seconds, later on a loaded machine

    // The block ends after its three seconds, and the source gets in with the number it was
    // refused.
    ASSERT_TRUE(testing::eventually(
        [] {
            const auto blocked = testing::listed_table().blocked;
            return std::none_of(blocked.begin(), blocked.end(), [](const HeldSource& source) {
                return source.address == "127.0.0.2";
            });
        },
        10s));
    EXPECT_EQ(knock("127.0.0.2", 1), ConnectOutcome::established);
}

// A source admitted within its trust is not limited: a flood that carries its address cannot
// lock it out.
TEST_F(GuessLimitTest, ATrustedSourceIsNotLimited) {
    ASSERT_EQ(knock("127.0.0.4"), ConnectOutcome::established);
    guess("127.0.0.4", 10);
    EXPECT_EQ(knock("127.0.0.4", 1), ConnectOutcome::established);
}

// An IPv6 source is its /64: the wrong numbers of two of its addresses add up.
TEST_F(GuessLimitTest, AnIpv6Slash64CountsAsOneSource) {
    guess("2001:db8:1::1", 3);
    guess("2001:db8:1::2", 3);
    EXPECT_EQ(knock("2001:db8:1::2"), ConnectOutcome::refused) << "blocked with its /64";
    EXPECT_EQ(knock("2001:db8:2::1"), ConnectOutcome::established) << "another /64";
    EXPECT_TRUE(daemon->wait_for("Blocked 2001:db8:1::/64 for 3 s", 3s)) << daemon->process().out();
}

// A lucky guess is no user's admission: its record says what came before it.
TEST_F(GuessLimitTest, AnAdmissionAfterWrongNumbersSaysSo) {
    const std::size_t before = daemon->records().size();
    guess("127.0.0.5", 2);
    const auto admitted = testing::connect_from("127.0.0.5", "127.0.0.1", port, mac.calc(now));
    ASSERT_EQ(admitted.outcome, ConnectOutcome::established);
    EXPECT_TRUE(daemon->wait_for(
        fmt::format("Admitted 127.0.0.5 port {} to port {}: key 1 ", admitted.source_port, port),
        3s, before));
    bool said = false;
    for (const auto& message : daemon->messages_from(before)) {
        said = said || (message.starts_with("Admitted 127.0.0.5") &&
                        message.ends_with(", after 2 wrong numbers from this source"));
    }
    EXPECT_TRUE(said) << daemon->process().out();
}

// --status shows the port's budget and what it counted, the source it blocks and the one over
// half its budget, each with the port whose budget it is.
TEST_F(GuessLimitTest, StatusShowsTheBudgetAndItsSources) {
    guess("127.0.0.6", 3);
    guess("2001:db8:1::1", 6);
    std::string text;
    // The block lasts three seconds.
    ASSERT_TRUE(testing::eventually(
        [&] {
            text = testing::run({HALVORAN_DAEMON_BIN, "--status"}).out;
            return text.find(
                       "\n1 source blocked by a guess limit:\n"
                       "       2001:db8:1::/64          ") != std::string::npos;
        },
        2s))
        << text;
    // Nine wrong numbers: the one over the budget is counted as the block.
    EXPECT_NE(text.find("\n       guess limit 5 a minute (blocked 3 s, trusted 600 s)\n"
                        "       guesses: 8 wrong numbers, 1 block, "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n1 source over half a guess limit in their minute:\n"
                        "       127.0.0.6                     3 of 5 wrong numbers  port 2222\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace halvoran
