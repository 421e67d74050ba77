// The daemon, a listener and halvoran-knock together in a network namespace: who gets in, and
// what stays connected.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/mac.h"
#include "tests/support/daemon.h"
#include "tests/support/listing.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/tcp.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::Listener;
using testing::Process;
using testing::read_to_end;
using testing::receive_fd;
using testing::run;
using testing::write_all;

constexpr std::uint16_t port = 2222;

// Answers every chunk it reads with the same bytes, until the peer ends.
void echo(int connection) {
    char buffer[4096];
    for (ssize_t n; (n = read(connection, buffer, sizeof buffer)) > 0;) {
        write_all(connection, std::string(buffer, static_cast<std::size_t>(n)));
    }
}

// Replies "pong:" and all the peer sent once the peer ends its side.
void pong(int connection) { write_all(connection, "pong:" + read_to_end(connection)); }

// Whether a plain connection (the kernel's own sequence number) gets through within a second.
bool plain_connect(const std::string& host) {
    const bool ipv6 = host.find(':') != std::string::npos;
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr);
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &v4.sin_addr);
        length = sizeof v4;
    }
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const bool started =
        connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 || errno == EINPROGRESS;
    pollfd wait{fd, POLLOUT, 0};
    int error = -1;
    socklen_t size = sizeof error;
    const bool connected = started && poll(&wait, 1, 1000) == 1 &&
                           getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    close(fd);
    return connected;
}

// Whether data written to an established connection comes back within a second and a half.
bool echoes(int connection, const std::string& data) {
    if (send(connection, data.data(), data.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(data.size())) {
        return false;
    }
    std::string got;
    while (got.size() < data.size()) {
        pollfd wait{connection, POLLIN, 0};
        if (poll(&wait, 1, 1500) != 1) return false;
        char buffer[256];
        const ssize_t n = read(connection, buffer, sizeof buffer);
        if (n <= 0) return false;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got == data;
}

class KnockE2eTest : public ::testing::Test {
  protected:
    void SetUp() override { HALVORAN_REQUIRE_NETNS(); }

    std::string key_file(const std::string& name, const std::string& key) {
        const std::string path = dir.write(name, key + "\n");
        chmod(path.c_str(), 0600);
        return path;
    }

    void start(const std::string& config_text) {
        config = dir.write("config.yaml", config_text);
        daemon.emplace(config);
        // The live numbers are in the kernel once set-up is done.
        ASSERT_TRUE(daemon->wait_for("Setup done, starting main loop", 10s))
            << daemon->process().out();
    }

    // A slot's numbers are published just after its first whole second; a client that knocks
    // in that moment may be ahead of them, so knocks wait until the slot is under way and has
    // `needed` milliseconds left.
    static void wait_for_quiet_moment(std::uint64_t period, std::uint64_t needed = 1500) {
        testing::wait_for_slot_phase(period, 300, period * 1000 - needed - 1);
    }

    // The client's command line. Most tests watch the server refuse a used number, which the
    // client's memory of used slots would not even send: each run has a new memory unless the
    // test gives `memory`.
    std::vector<std::string> knock(const std::string& key, std::vector<std::string> args,
                                   const std::string& host, std::uint64_t period,
                                   std::uint16_t to = port) {
        std::string runtime = memory;
        if (runtime.empty()) {
            runtime = fmt::format("{}/memory-{}", dir.path(), memories++);
            mkdir(runtime.c_str(), 0700);
        }
        std::vector<std::string> argv = {"env",
                                         "XDG_RUNTIME_DIR=" + runtime,
                                         HALVORAN_KNOCK_BIN,
                                         "-t",
                                         "2",
                                         "-p",
                                         std::to_string(period),
                                         "-k",
                                         key};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {host, std::to_string(to)});
        return argv;
    }

    // Knocks with --fdpass and returns the connected socket, or -1.
    int knocked_socket(const std::string& key, std::uint64_t period) {
        int channel[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return -1;
        Process client(knock(key, {"--fdpass"}, "127.0.0.1", period), channel[0], channel[0]);
        close(channel[0]);
        const int connection = receive_fd(channel[1]);
        close(channel[1]);
        EXPECT_EQ(client.wait(5s), 0) << client.err();
        return connection;
    }

    testing::TempDir dir;
    std::string config;
    std::optional<Daemon> daemon;
    std::string memory;
    int memories = 0;
};

TEST_F(KnockE2eTest, AKnockOpensTheConnectionOnceAndNothingElseGetsIn) {
    for (const std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        start(fmt::format("ports:\n  {}:\n    psk: \"right\"\n    reject: true\n", port));
        Listener listener(host, port, pong);
        const std::string right = key_file("right.key", "right");
        const std::string wrong = key_file("wrong.key", "wrong");

        wait_for_quiet_moment(30, 5000);
        const auto knocked = run(knock(right, {}, host, 30), "ping");
        EXPECT_EQ(knocked.status, 0) << knocked.err;
        EXPECT_EQ(knocked.out, "pong:ping");

        // The same number again, in the same slot: used up.
        const auto replayed = run(knock(right, {"--check"}, host, 30));
        EXPECT_EQ(replayed.status, 1);
        EXPECT_NE(replayed.err.find("Connection refused"), std::string::npos) << replayed.err;
        EXPECT_NE(replayed.err.find("the port did not open to the knock. Likely causes:"),
                  std::string::npos)
            << replayed.err;

        EXPECT_EQ(run(knock(wrong, {"--check"}, host, 30)).status, 1);
        EXPECT_FALSE(plain_connect(host));
        EXPECT_EQ(listener.accepted_within(1, 5s), 1);

        daemon->process().signal(SIGTERM);
        EXPECT_EQ(daemon->process().wait(5s), 0);
        daemon.reset();
        // The next round is another server: it has not seen the numbers used in this one.
        std::filesystem::remove_all(dir.path() + "/state");
    }
}

TEST_F(KnockE2eTest, EveryKeyOfAPortOpensIt) {
    start(fmt::format("ports:\n  {}:\n    psk: [\"first\", \"second\"]\n    reject: true\n", port));
    Listener listener("127.0.0.1", port, pong);
    wait_for_quiet_moment(30, 3000);
    for (const auto& key : {"first", "second"}) {
        const auto result = run(knock(key_file(key, key), {"--check"}, "127.0.0.1", 30));
        EXPECT_EQ(result.status, 0) << key << ": " << result.err;
    }
    EXPECT_EQ(listener.accepted_within(2, 5s), 2);
}

TEST_F(KnockE2eTest, AnEstablishedConnectionOutlivesItsSlotAndAReload) {
    const auto short_slots = [](const std::string& extra) {
        return fmt::format(
            "global:\n  psk: \"key\"\n  period: 2\n  tolerance: 1\n  reject: true\n"
            "ports:\n  {}: {{}}\n{}",
            port, extra);
    };
    start(short_slots(""));
    Listener listener("127.0.0.1", port, echo);
    wait_for_quiet_moment(2, 800);
    const std::uint32_t seq = SeqMac("key", port, 2).calc(epoch_now_s().value());
    const int connection = knocked_socket(key_file("key", "key"), 2);
    ASSERT_GE(connection, 0);
    EXPECT_TRUE(echoes(connection, "before"));
    EXPECT_TRUE(testing::holds("invalidated_seq", port, seq)) << "the knock's number";

    // The number's slot and its tolerance are over.
    ASSERT_TRUE(testing::eventually([&] { return !testing::holds("valid_seq", port, seq); }, 6s));
    EXPECT_TRUE(echoes(connection, "after the slot"));

    dir.write("config.yaml", short_slots("  2223: {}\n"));
    const std::size_t before = daemon->records().size();
    daemon->process().signal(SIGHUP);
    ASSERT_TRUE(daemon->wait_for("Reloaded configuration", 5s, before));
    EXPECT_TRUE(echoes(connection, "after the reload"));
    close(connection);
}

TEST_F(KnockE2eTest, AtExitThePortOpensOrStaysClosedByLeavePolicy) {
    for (const bool leave : {false, true}) {
        SCOPED_TRACE(leave ? "leave_policy true" : "no leave_policy");
        start(fmt::format("ports:\n  {}:\n    psk: \"key\"\n    reject: true\n{}", port,
                          leave ? "leave_policy: true\n" : ""));
        Listener listener("127.0.0.1", port, echo);
        wait_for_quiet_moment(30);
        const int connection = knocked_socket(key_file("key", "key"), 30);
        ASSERT_GE(connection, 0);
        EXPECT_TRUE(echoes(connection, "before the exit"));

        daemon->process().signal(SIGTERM);
        EXPECT_EQ(daemon->process().wait(5s), 0);
        EXPECT_EQ(plain_connect("127.0.0.1"), !leave);
        EXPECT_EQ(echoes(connection, "after the exit"), !leave);
        close(connection);
        daemon.reset();
        run({"nft", "delete", "table", "inet", "halvoran"});
        std::filesystem::remove_all(dir.path() + "/state");
    }
}

// What --genkey prints is the key both as the configuration's quoted string and as the
// client's key file, written as it is.
TEST_F(KnockE2eTest, AGeneratedKeyServesTheConfigurationAndTheKeyFile) {
    const auto generated = run({HALVORAN_KNOCK_BIN, "--genkey"});
    ASSERT_EQ(generated.status, 0) << generated.err;
    const std::string key = generated.out.substr(0, generated.out.find('\n'));
    start(fmt::format("ports:\n  {}:\n    psk: \"{}\"\n    reject: true\n", port, key));
    Listener listener("127.0.0.1", port, pong);
    const std::string key_file = dir.write("generated.key", generated.out);
    chmod(key_file.c_str(), 0600);
    wait_for_quiet_moment(30);
    const auto result = run(knock(key_file, {"--check"}, "127.0.0.1", 30));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(listener.accepted_within(1, 2s), 1);
}

// ssh, then scp, in one slot: the first connection's number is used, and the daemon has
// published the next in its place, which the client that remembers its numbers takes at once.
TEST_F(KnockE2eTest, ASecondConnectionInTheSlotTakesTheNumberThatReplacedTheFirst) {
    memory = dir.path() + "/runtime";
    ASSERT_EQ(mkdir(memory.c_str(), 0700), 0);
    start(
        fmt::format("global:\n  psk: \"key\"\n  period: 2\n  tolerance: 1\n  reject: "
                    "true\nports:\n  {}: {{}}\n",
                    port));
    Listener listener("127.0.0.1", port, pong);
    const std::string key = key_file("key", "key");
    wait_for_quiet_moment(2, 1200);
    const auto first = run(knock(key, {"--check"}, "127.0.0.1", 2));
    EXPECT_EQ(first.status, 0) << first.err;
    const auto second = run(knock(key, {}, "127.0.0.1", 2), "ping");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "pong:ping");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(listener.accepted_within(2, 5s), 2);
}

// --check proves the protection as well as the knock: after the knocked connection it tries a
// plain one, which only a port that is not protected lets in.
TEST_F(KnockE2eTest, CheckFailsWhereAPlainConnectionGetsInToo) {
    start(fmt::format("global:\n  psk: \"key\"\nports:\n  {}: {{}}\n  {}:\n    reject: true\n",
                      port, port + 1));
    Listener dropping("127.0.0.1", port, pong);
    Listener rejecting("127.0.0.1", port + 1, pong);
    Listener unprotected("127.0.0.1", port + 2, pong);
    const std::string key = key_file("key", "key");
    const auto not_protected = [](std::uint16_t to) {
        return fmt::format(
            "halvoran-knock: 127.0.0.1 port {} answers without a knock too, so it is not "
            "protected (is the daemon running, and does it protect this port?)\n",
            to);
    };

    wait_for_quiet_moment(30, 8000);
    for (const std::uint16_t to : {port, static_cast<std::uint16_t>(port + 1)}) {
        const auto result = run(knock(key, {"--check"}, "127.0.0.1", 30, to));
        EXPECT_EQ(result.status, 0) << to << ": " << result.err;
        EXPECT_EQ(result.err, "") << to;
    }
    EXPECT_EQ(dropping.accepted_within(1, 2s), 1) << "the knock, and nothing else";
    EXPECT_EQ(rejecting.accepted_within(1, 2s), 1) << "the knock, and nothing else";

    // Any number opens a port that is not protected, the plain connection too.
    const auto unprotected_port = run(knock(key, {"--check"}, "127.0.0.1", 30, port + 2));
    EXPECT_EQ(unprotected_port.status, 1);
    EXPECT_EQ(unprotected_port.err, not_protected(port + 2));
    EXPECT_EQ(unprotected.accepted_within(2, 2s), 2);

    // Without the daemon the port is open to everybody.
    daemon->process().signal(SIGTERM);
    EXPECT_EQ(daemon->process().wait(5s), 0);
    const auto stopped = run(knock(key, {"--check"}, "127.0.0.1", 30));
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.err, not_protected(port));
}

}  // namespace
}  // namespace halvoran
