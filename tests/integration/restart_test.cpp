// A number opens its port once, whatever the daemon does: through restarts, ports removed and
// added again, and tables deleted by others; and systemd hears when the table stands.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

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

std::string config_with(const std::string& ports, int period, int tolerance) {
    std::string text = "ports:\n";
    for (const char* port : {"2222", "2223"}) {
        if (ports.find(port) == std::string::npos) continue;
        text += fmt::format(
            "  {}:\n    psk: [\"{}\", \"{}\"]\n    period: {}\n    tolerance: {}\n    reject: "
            "true\n",
            port, alpha, beta, period, tolerance);
    }
    return text;
}

class RestartTest : public ::testing::Test {
  protected:
    void SetUp() override { HALVORAN_REQUIRE_NETNS(); }

    Daemon& start(const std::string& text, std::vector<std::string> prefix = {}) {
        config = dir.write("config.yaml", text);
        std::filesystem::permissions(config, std::filesystem::perms(0600));
        daemon.emplace(config, std::move(prefix));
        EXPECT_TRUE(daemon->wait_for("Setup done, starting main loop", 10s))
            << daemon->process().out();
        return *daemon;
    }
    void stop(int signal) {
        daemon->process().signal(signal);
        EXPECT_EQ(daemon->process().wait(5s), signal == SIGKILL ? 128 + SIGKILL : 0);
        daemon.reset();
    }
    ConnectOutcome knock(std::uint16_t port, const char* key, std::uint64_t time, int period) {
        return testing::connect_with_isn(port, SeqMac(key, port, period).calc(time)).outcome;
    }

    testing::TempDir dir;
    std::string config;
    std::optional<Daemon> daemon;
};

// A clean stop takes the table, and with it the record of the numbers used so far; the next
// start takes them over from its state file. Numbers not used before still open the port.
TEST_F(RestartTest, ARestartRefusesUsedNumbersAndOpensUnusedOnes) {
    const testing::Socket listener = testing::listen_on_loopback(2222);
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        start(config_with("2222", 30, 10));
        const std::uint64_t now = testing::published_slot(SeqMac(alpha, 2222, 30), 2222, 8);
        ASSERT_EQ(knock(2222, alpha, now, 30), ConnectOutcome::established);
        EXPECT_EQ(knock(2222, alpha, now, 30), ConnectOutcome::refused);
        stop(signal);

        start(config_with("2222", 30, 10));
        EXPECT_EQ(knock(2222, alpha, now, 30), ConnectOutcome::refused) << "used before";
        EXPECT_EQ(knock(2222, beta, now, 30), ConnectOutcome::established) << "unused";
        stop(SIGTERM);
        std::filesystem::remove_all(dir.path() + "/state");
    }
}

TEST_F(RestartTest, APortRemovedAndAddedAgainRefusesItsUsedNumbers) {
    const testing::Socket listener = testing::listen_on_loopback(2223);
    start(config_with("2222 2223", 30, 10));
    const std::uint64_t now = testing::published_slot(SeqMac(alpha, 2223, 30), 2223, 8);
    ASSERT_EQ(knock(2223, alpha, now, 30), ConnectOutcome::established) << daemon->process().out();
    for (const char* ports : {"2222", "2222 2223"}) {
        dir.write("config.yaml", config_with(ports, 30, 10));
        const std::size_t before = daemon->records().size();
        daemon->process().signal(SIGHUP);
        ASSERT_TRUE(daemon->wait_for("Reloaded configuration", 5s, before))
            << daemon->process().out();
    }
    EXPECT_EQ(knock(2223, alpha, now, 30), ConnectOutcome::refused) << "used before";
    EXPECT_EQ(knock(2223, beta, now, 30), ConnectOutcome::established) << "unused";
}

// Where another process may delete the table or flush the ruleset, the numbers used so far go
// with the table; the daemon learns each admission as it happens, so it restores the table with
// every used number refused and the other live numbers at once, withholding nothing.
TEST_F(RestartTest, ADeletedTableOrFlushedRulesetComesBackWithNothingWithheld) {
    start(config_with("2222", 30, 10));
    if (daemon->owns_table()) GTEST_SKIP() << "nobody else can delete an owned table";
    const testing::Socket listener = testing::listen_on_loopback(2222);
    const std::uint64_t now = testing::published_slot(SeqMac(alpha, 2222, 30), 2222, 15);
    const auto knock_with = [&](const char* key, std::uint32_t index) {
        return testing::connect_with_isn(2222, SeqMac(key, 2222, 30).calc(now, index)).outcome;
    };
    // Each round uses the numbers that replaced those the round before used.
    for (const auto& [deletion, index] :
         {std::pair{"delete table inet halvoran", 0u}, std::pair{"flush ruleset", 1u}}) {
        SCOPED_TRACE(deletion);
        ASSERT_EQ(knock_with(alpha, index), ConnectOutcome::established);
        const std::size_t before = daemon->records().size();
        ASSERT_EQ(testing::run({"nft", deletion}).status, 0);
        const auto warned = daemon->wait_for("Another process changed the table", 3s, before);
        ASSERT_TRUE(warned) << daemon->process().out();
        EXPECT_EQ(daemon->records()[*warned].message.find("knocks may be refused"),
                  std::string::npos);
        EXPECT_EQ(knock_with(alpha, index), ConnectOutcome::refused) << "used before";
        EXPECT_EQ(knock_with(beta, index), ConnectOutcome::established) << "not withheld";
    }
}

// A daemon that was killed keeps no state file; when its table is gone too, the next one cannot
// know which numbers were used, and withholds the current slots: its set-up publishes nothing.
// (MainLoopTest follows the withheld slot to the next one's start.)
TEST_F(RestartTest, AKilledDaemonWhoseTableIsGoneLeavesTheCurrentSlotsWithheld) {
    start(config_with("2222", 30, 0));
    if (daemon->owns_table()) GTEST_SKIP() << "an owned table outlives the daemon";
    stop(SIGKILL);
    ASSERT_EQ(testing::run({"nft", "delete table inet halvoran"}).status, 0);

    start(config_with("2222", 30, 0));
    std::size_t warned = 0, published = 0;
    for (const auto& record : daemon->records()) {
        if (record.message.starts_with("Setup done")) break;
        warned += record.level == "WARN" &&
                  record.message.starts_with("The last run did not keep the numbers");
        published += record.message.starts_with("Allowing sequence");
    }
    EXPECT_EQ(warned, 1u) << daemon->process().out();
    EXPECT_EQ(published, 0u) << daemon->process().out();
}

// systemd learns that the daemon is ready only once its table stands, so that units ordered
// after it find their ports protected; a reload and the stop are announced too.
TEST_F(RestartTest, SystemdHearsOfReadinessOnlyOnceTheTableStands) {
    const std::string path = dir.path() + "/notify";
    Fd notify(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(notify.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto next_message = [&](std::chrono::milliseconds timeout) {
        timeval wait{0, static_cast<suseconds_t>(timeout.count() * 1000)};
        setsockopt(notify.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buffer[512];
        const ssize_t got = recv(notify.get(), buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    };
    config = dir.write("config.yaml", config_with("2222", 30, 10));
    std::filesystem::permissions(config, std::filesystem::perms(0600));
    daemon.emplace(config, std::vector<std::string>{"env", "NOTIFY_SOCKET=" + path});

    std::string message;
    do message = next_message(5000ms);
    while (!message.empty() && !message.starts_with("READY=1"));
    ASSERT_TRUE(message.starts_with("READY=1")) << daemon->process().out();
    const auto status = testing::port_status(2222);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->knock, "required");

    daemon->process().signal(SIGHUP);
    do message = next_message(3000ms);
    while (!message.empty() && !message.starts_with("RELOADING=1"));
    EXPECT_NE(message.find("MONOTONIC_USEC="), std::string::npos) << message;
    do message = next_message(3000ms);
    while (!message.empty() && message.starts_with("WATCHDOG=1"));
    EXPECT_TRUE(message.starts_with("READY=1")) << message;

    daemon->process().signal(SIGTERM);
    do message = next_message(3000ms);
    while (!message.empty() && message.starts_with("WATCHDOG=1"));
    EXPECT_EQ(message, "STOPPING=1");
}

}  // namespace
}  // namespace halvoran
