// Several connections per slot: halvoran-knock --connections N against a port that admits each
// of a slot's N numbers once, kept by the daemon (`connections: N`) or by rules of the test's own
// that admit the same numbers the same way.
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
constexpr std::uint64_t period = 30;
constexpr const char* key = "connections-e2e-key";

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

    // The port admits each of the `connections` numbers of a slot once, and rejects the rest.
    void protect(std::uint32_t connections) {
        if (GetParam() == Server::daemon) {
            daemon_.emplace(dir_.write(
                "config.yaml", fmt::format("ports:\n  {}:\n    psk: \"{}\"\n    reject: true\n"
                                           "    connections: {}\n",
                                           port, key, connections)));
            ASSERT_TRUE(daemon_->wait_for("Setup done, starting main loop", 10s))
                << daemon_->process().out();
            return;
        }
        // This slot's numbers and the next one's, should a knock fall into it.
        const SeqMac mac(key, port, period);
        std::vector<std::uint32_t> numbers;
        for (const std::uint64_t time : {epoch_now_s().value(), epoch_now_s().value() + period}) {
            for (std::uint32_t i = 0; i < connections; ++i) numbers.push_back(mac.calc(time, i));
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
                                         std::to_string(period),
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
};

// The user's knocks in one slot, even all at once, each take a number of their own, and only
// when all are sent does a knock wait for the next slot.
TEST_P(ConnectionsE2eTest, EachKnockOfASlotTakesANumberOfItsOwn) {
    protect(8);
    Listener listener("127.0.0.1", port, read_to_end);
    const std::string shared = memory("shared");
    testing::wait_for_quiet_moment(period, 8000);
    std::vector<std::unique_ptr<Process>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Process>(knock(shared, 8, {"--check", "--no-wait"})));
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->wait(10s), 0) << client->err();
        EXPECT_EQ(client->err(), "");
    }
    const auto ninth = check(shared, 8, {"--no-wait"});
    EXPECT_EQ(ninth.status, 1);
    EXPECT_TRUE(std::regex_match(
        ninth.err,
        std::regex(fmt::format("halvoran-knock: this slot's 8 numbers for 127\\.0\\.0\\.1 port {} "
                               "were used already \\(each number opens the port once\\): the next "
                               "slot starts in [0-9]+ s\n",
                               port))))
        << ninth.err;
    EXPECT_EQ(listener.accepted_within(8, 2s), 8);
}

// A number that another client sent (one without this memory) is refused; the knock tries the
// slot's next number at once and gets in.
TEST_P(ConnectionsE2eTest, ARefusedNumberGivesWayToTheNextOfTheSlot) {
    protect(8);
    Listener listener("127.0.0.1", port, read_to_end);
    const std::string mine = memory("mine"), elsewhere = memory("elsewhere");
    testing::wait_for_quiet_moment(period, 8000);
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

// Only when no number of the slot is left does the client explain the failure, once.
TEST_P(ConnectionsE2eTest, WhenNoNumberIsLeftTheFailureIsExplainedOnce) {
    protect(2);
    Listener listener("127.0.0.1", port, read_to_end);
    const std::string mine = memory("mine"), elsewhere = memory("elsewhere");
    testing::wait_for_quiet_moment(period, 8000);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(check(elsewhere, 2).status, 0);

    const auto failed = check(mine, 2, {"--no-wait"});
    EXPECT_EQ(failed.status, 1);
    ASSERT_EQ(failed.err.substr(0, 2 * refused.size()), refused + refused) << failed.err;
    const std::string explanation = failed.err.substr(2 * refused.size());
    EXPECT_TRUE(explanation.starts_with(
        "halvoran-knock: the port did not open to the knock. Likely causes: a wrong key"))
        << failed.err;
    EXPECT_EQ(std::count(explanation.begin(), explanation.end(), '\n'), 1) << failed.err;

    // Both numbers went out, so this memory knows them as sent.
    const auto again = check(mine, 2, {"--no-wait"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.err.find("this slot's 2 numbers for 127.0.0.1 port") != std::string::npos)
        << again.err;
    EXPECT_EQ(listener.accepted_within(2, 2s), 2);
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
    testing::wait_for_quiet_moment(period, 3000);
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
