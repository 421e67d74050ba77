// Several connections per slot: halvoran-knock --connections N against a port that keeps N
// numbers waiting in each slot and admits each once, kept by the daemon (`connections: N`), which
// replaces each admitted number with the next, or by rules of the test's own that admit the
// slot's first 64 numbers; and against rules that admit the first N alone, as an older daemon
// did.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/mac.h"
#include "tests/support/daemon.h"
#include "tests/support/knock_client.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/tcp.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;
using testing::Listener;
using testing::Output;
using testing::Process;
using testing::read_to_end;
using testing::run;
using testing::write_all;

constexpr std::uint16_t port = 2222;
constexpr const char* key = "connections-e2e-key";
// What the rules publish for a server that replaces used numbers: all that these tests use.
constexpr std::uint32_t max_published = 64;

enum class Server { rules, daemon };

std::string name_of(const ::testing::TestParamInfo<Server>& info) {
    return info.param == Server::daemon ? "Daemon" : "Rules";
}

void PrintTo(Server server, std::ostream* out) {
    *out << (server == Server::daemon ? "the daemon" : "the test's rules");
}

const std::string refused = fmt::format(
    "halvoran-knock: 127.0.0.1 port {}: connect: Connection refused (os error 111)\n", port);

class ConnectionsE2eTest : public ::testing::TestWithParam<Server> {
  protected:
    void SetUp() override {
        HALVORAN_REQUIRE_NETNS();
        key_file_ = testing::write_key_file(dir_, "key", key);
    }

    // The port admits the numbers of a slot each once, and rejects the rest: the daemon keeps
    // `connections` waiting and replaces each admitted one; the rules admit the first
    // `published` of each slot.
    void protect(std::uint32_t connections, std::uint32_t published = max_published) {
        if (GetParam() == Server::daemon) {
            daemon_.emplace(dir_.write(
                "config.yaml",
                fmt::format("ports:\n  {}:\n    psk: \"{}\"\n    reject: true\n    period: {}\n"
                            "    connections: {}\n",
                            port, key, period_, connections)));
            ASSERT_TRUE(daemon_->wait_for("Setup done, starting main loop", 10s))
                << daemon_->process().out();
            return;
        }
        // This slot's numbers and those of the next slots, should a knock fall into them.
        const SeqMac mac(key, port, period_);
        std::vector<std::uint32_t> numbers;
        for (std::uint64_t time = epoch_now_s().value(); time < epoch_now_s().value() + 3 * period_;
             time += period_) {
            for (std::uint32_t i = 0; i < published; ++i) numbers.push_back(mac.calc(time, i));
        }
        testing::guard_port(port, numbers);
    }

    // The client's command line with `memory` as its memory of used slots.
    std::vector<std::string> knock(const std::string& memory, std::uint32_t connections,
                                   std::vector<std::string> args) const {
        std::vector<std::string> argv = {"env",
                                         "XDG_RUNTIME_DIR=" + memory,
                                         HALVORAN_KNOCK_BIN,
                                         "-t",
                                         "2",
                                         "-p",
                                         std::to_string(period_),
                                         "--connections",
                                         std::to_string(connections),
                                         "-k",
                                         key_file_};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"127.0.0.1", std::to_string(port)});
        return argv;
    }
    Output check(const std::string& memory, std::uint32_t connections,
                 std::vector<std::string> args = {}) const {
        args.push_back("--check");
        return run(knock(memory, connections, args));
    }
    std::string memory(const std::string& name) { return testing::new_memory(dir_, name); }

    testing::TempDir dir_;
    std::string key_file_;
    std::optional<testing::Daemon> daemon_;
    std::uint64_t period_ = 30;
};

// The user's knocks in one slot, even all at once, each take a number of their own: the first N
// at once, the others as the SYN-ACKs of earlier ones come.
TEST_P(ConnectionsE2eTest, EachKnockOfASlotTakesANumberOfItsOwn) {
    protect(8);
    Listener listener("127.0.0.1", port, read_to_end);
    const std::string shared = memory("shared");
    testing::wait_for_quiet_moment(period_, 8000);
    std::vector<std::unique_ptr<Process>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(std::make_unique<Process>(knock(shared, 8, {"--check", "--no-wait"})));
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->wait(10s), 0) << client->err();
        EXPECT_EQ(client->err(), "");
    }
    EXPECT_EQ(listener.accepted_within(12, 2s), 12);
}

// Ten connections one after the other, as a script that runs redis-cli ten times: with two
// numbers waiting, none of them waits for a slot, and nothing is said.
TEST_P(ConnectionsE2eTest, TenKnocksOneAfterTheOtherNeverWaitForASlot) {
    protect(2);
    Listener listener("127.0.0.1", port, read_to_end);
    const std::string shared = memory("shared");
    testing::wait_for_quiet_moment(period_, 10'000);
    for (int i = 0; i < 10; ++i) {
        const auto knocked = check(shared, 2);
        EXPECT_EQ(knocked.status, 0) << i << ": " << knocked.err;
        EXPECT_EQ(knocked.err, "") << i;
    }
    EXPECT_EQ(listener.accepted_within(10, 2s), 10);
}

// A number that another client sent (one without this memory) is refused; the knock tries the
// slot's next number at once and gets in.
TEST_P(ConnectionsE2eTest, ARefusedNumberGivesWayToTheNextOfTheSlot) {
    protect(8);
    Listener listener("127.0.0.1", port, read_to_end);
    const std::string mine = memory("mine"), elsewhere = memory("elsewhere");
    testing::wait_for_quiet_moment(period_, 8000);
    const auto first = check(elsewhere, 8);
    EXPECT_EQ(first.status, 0) << first.err;

    const auto retried = check(mine, 8);
    EXPECT_EQ(retried.status, 0) << retried.err;
    EXPECT_EQ(retried.err, refused) << "connection 0 was used elsewhere";
    const auto next = check(mine, 8);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err, "") << "connection 2, which nobody used";
    EXPECT_EQ(listener.accepted_within(3, 2s), 3);
}

// When every number tried is refused and none of the slot's ever opened the port, the client
// explains the failure once. The numbers that another client used brought new ones, which the
// daemon publishes and the rules do too.
TEST_P(ConnectionsE2eTest, WhenEveryNumberTriedIsRefusedTheFailureIsExplainedOnce) {
    protect(2);
    Listener listener("127.0.0.1", port, read_to_end);
    const std::string mine = memory("mine"), elsewhere = memory("elsewhere");
    testing::wait_for_quiet_moment(period_, 8000);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(check(elsewhere, 2).status, 0);

    const auto failed = check(mine, 2, {"--no-wait"});
    EXPECT_EQ(failed.status, 1);
    ASSERT_EQ(failed.err.substr(0, 2 * refused.size()), refused + refused) << failed.err;
    const std::string explanation = failed.err.substr(2 * refused.size());
    EXPECT_TRUE(explanation.starts_with(
        "halvoran-knock: the port did not open to the knock. Likely causes: a wrong key"))
        << failed.err;
    EXPECT_EQ(std::count(explanation.begin(), explanation.end(), '\n'), 1) << failed.err;

    // Both numbers went out, so this memory goes on with the next, which the admissions of the
    // other client's numbers published.
    const auto again = check(mine, 2, {"--no-wait"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(listener.accepted_within(3, 2s), 3);
}

// An older daemon publishes a slot's first N numbers alone: the knock that finds index N refused,
// after earlier numbers of the slot opened the port, keeps the slot spent and says once that it
// waits for the next slot; later knocks in the slot go there at once. The rules play that
// daemon.
TEST_P(ConnectionsE2eTest, AServerThatPublishesNoMoreSendsKnocksToTheNextSlot) {
    if (GetParam() == Server::daemon) GTEST_SKIP() << "the daemon publishes more";
    period_ = 4;
    protect(2, 2);
    Listener listener("127.0.0.1", port, read_to_end);
    const std::string mine = memory("mine");
    const std::string spent = fmt::format(
        "halvoran-knock: the server published no more numbers of this slot for 127\\.0\\.0\\.1 "
        "port {} \\(the port opened to earlier ones but not to the next: an older daemon "
        "publishes only its first 2 numbers, or the service stopped\\): ",
        port);
    const std::string refused_line = fmt::format(
        "halvoran-knock: 127\\.0\\.0\\.1 port {}: connect: Connection refused \\(os error 111\\)\n",
        port);
    testing::wait_for_quiet_moment(period_, 2500);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(check(mine, 2).status, 0);
    const auto refused_twice = check(mine, 2, {"--no-wait"});
    EXPECT_EQ(refused_twice.status, 1);
    EXPECT_TRUE(std::regex_match(
        refused_twice.err,
        std::regex(refused_line + refused_line + spent + "the next slot starts in [0-9]+ s\n")))
        << refused_twice.err;

    const auto waited = check(mine, 2);
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_TRUE(
        std::regex_match(waited.err, std::regex(spent + "waiting [0-9]+ s for the next slot\n")))
        << waited.err;
    EXPECT_EQ(listener.accepted_within(3, 2s), 3);
}

// The client keeps CAP_NET_ADMIN while it may need to set the next number, and gives up every
// capability once connected.
TEST_P(ConnectionsE2eTest, TheRelayHoldsNoCapability) {
    protect(8);
    std::promise<std::string> received;
    Listener listener("127.0.0.1", port, [&](int connection) {
        write_all(connection, "greeting");
        received.set_value(read_to_end(connection));
    });
    int stdio[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stdio), 0);
    testing::wait_for_quiet_moment(period_, 3000);
    Process client(knock(memory("mine"), 8, {}), stdio[0], stdio[0]);
    close(stdio[0]);
    char greeting[8];
    ASSERT_EQ(read(stdio[1], greeting, sizeof greeting), 8);
    for (const auto& sets : testing::thread_capabilities(client.pid())) {
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
            EXPECT_EQ(sets.at(set), "0000000000000000") << set << " while relaying";
        }
    }
    write_all(stdio[1], "reply");
    shutdown(stdio[1], SHUT_WR);
    EXPECT_EQ(read_to_end(stdio[1]), "");
    EXPECT_EQ(client.wait(10s), 0) << client.err();
    auto reply = received.get_future();
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reply.get(), "reply");
    close(stdio[1]);
}

// The daemon side keeps `connections` from its configuration; the rules stand in for it where
// it does not.
INSTANTIATE_TEST_SUITE_P(Servers, ConnectionsE2eTest,
                         ::testing::Values(Server::rules, Server::daemon), name_of);

}  // namespace
}  // namespace halvoran
