// halvoran-knock --socks: SOCKS5 clients reach each target that the configuration file names
// over a knock with that target's key, against the daemon; other targets and other users' do not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fd.h"
#include "tests/support/daemon.h"
#include "tests/support/knock_client.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/tcp.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Listener;
using testing::Process;
using testing::read_to_end;
using testing::write_all;

constexpr std::uint16_t socks_port = 1080;
constexpr std::uint16_t first_port = 2222;   // key a, asked for by address
constexpr std::uint16_t second_port = 2223;  // key b, asked for by name
constexpr std::uint16_t closed_port = 2224;  // named, unprotected, and nothing listens
constexpr std::uint16_t unnamed_port = 2225;

// A SOCKS5 CONNECT to a host name or an IPv4 address, as curl --socks5-hostname sends it.
std::string connect_request(const std::string& host, std::uint16_t port) {
    std::string request = "\x05\x01\x00"s + "\x05\x01\x00"s;
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
        request += '\x01';
        request.append(reinterpret_cast<const char*>(&address), 4);
    } else {
        request += '\x03';
        request += static_cast<char>(host.size());
        request += host;
    }
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    return request;
}

struct Answer {
    int reply = -1;    // the reply code; -1: none came
    std::string rest;  // what came after the reply, up to the end
};

// Asks the front for `host` and `port`, sends `data` once the reply says it may, ends the
// sending side and reads what comes back.
Answer through_socks(const std::string& host, std::uint16_t port, const std::string& data) {
    Fd connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in front{};
    front.sin_family = AF_INET;
    front.sin_port = htons(socks_port);
    front.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&front), sizeof front) != 0) {
        return {};
    }
    write_all(connection.get(), connect_request(host, port));
    // The method choice (2 bytes), then a reply up to its address type, its address (IPv4 or
    // IPv6) and port.
    char head[6];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = read(connection.get(), head + got, sizeof head - got);
        if (n <= 0) return {};
        got += static_cast<std::size_t>(n);
    }
    Answer answer{static_cast<unsigned char>(head[3]), ""};
    std::string tail((head[5] == '\x04' ? 16 : 4) + 2, '\0');
    for (std::size_t done = 0; done < tail.size();) {
        const ssize_t n = read(connection.get(), tail.data() + done, tail.size() - done);
        if (n <= 0) return answer;
        done += static_cast<std::size_t>(n);
    }
    if (answer.reply == 0) {
        write_all(connection.get(), data);
        shutdown(connection.get(), SHUT_WR);
    }
    answer.rest = read_to_end(connection.get());
    return answer;
}

class SocksE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HALVORAN_REQUIRE_NETNS();
        memory_ = testing::new_memory(dir_, "memory");
        const std::string first_key = testing::write_key_file(dir_, "a.key", "socks-key-a");
        testing::write_key_file(dir_, "b.key", "socks-key-b");
        config_ =
            dir_.write("knock.conf", fmt::format("Period 2\n"
                                                 "Host 127.0.0.1:{}\n"
                                                 "    Key {}\n"
                                                 "Host LOCALHOST:{}\n"
                                                 "    key b.key\n"
                                                 "Host 127.0.0.1:{}\n"
                                                 "    Key a.key\n",
                                                 first_port, first_key, second_port, closed_port));
        daemon_.emplace(dir_.write(
            "config.yaml",
            fmt::format("ports:\n"
                        "  {}: {{psk: socks-key-a, reject: true, period: 2, tolerance: 1}}\n"
                        "  {}: {{psk: socks-key-b, reject: true, period: 2, tolerance: 1}}\n",
                        first_port, second_port)));
        ASSERT_TRUE(daemon_->wait_for("Setup done, starting main loop", 10s))
            << daemon_->process().out();
        // -4: "localhost" is also ::1, where nothing listens.
        front_.emplace(std::vector<std::string>{"sh", "-c", "exec \"$0\" \"$@\" 2>&1", "env",
                                                "XDG_RUNTIME_DIR=" + memory_, HALVORAN_KNOCK_BIN,
                                                "-4", "-t", "2", "-F", config_, "--socks",
                                                std::to_string(socks_port)});
        ASSERT_TRUE(
            front_->wait_for("halvoran-knock: listening on 127.0.0.1 port 1080 for "
                             "SOCKS5 to the hosts that " +
                                 config_ + " names",
                             5s))
            << front_->out();
    }

    // What the front said so far, for a failure's message: lines it wrote meanwhile too.
    std::string said() {
        front_->wait_for("\n", 100ms, front_->out().size());
        return front_->out();
    }

    testing::TempDir dir_;
    std::string memory_, config_;
    std::optional<testing::Daemon> daemon_;
    std::optional<Process> front_;
};

// Each target gets its own key, by address and by name; the daemon admits each knock.
TEST_F(SocksE2eTest, ReachesEachNamedTargetWithItsOwnKey) {
    const auto echo = [](const char* name) {
        return [name](int connection) { write_all(connection, name + read_to_end(connection)); };
    };
    Listener first("127.0.0.1", first_port, echo("first: "));
    Listener second("127.0.0.1", second_port, echo("second: "));
    testing::wait_for_quiet_moment(2, 1200);
    const Answer by_address = through_socks("127.0.0.1", first_port, "hello");
    EXPECT_EQ(by_address.reply, 0) << said();
    EXPECT_EQ(by_address.rest, "first: hello");
    testing::wait_for_quiet_moment(2, 1200);
    const Answer by_name = through_socks("localhost", second_port, "there");
    EXPECT_EQ(by_name.reply, 0) << said();
    EXPECT_EQ(by_name.rest, "second: there");
    EXPECT_EQ(first.accepted_within(1, 5s), 1);
    EXPECT_EQ(second.accepted_within(1, 5s), 1);
    EXPECT_EQ(front_->out().find("closed"), std::string::npos) << front_->out();
}

// A target that no Host line names is refused at once with "not allowed by ruleset"; a named
// one whose knock fails gets the reply for its cause, and one line on standard error.
TEST_F(SocksE2eTest, RefusesUnnamedTargetsAndRepliesToAFailedKnock) {
    Listener unnamed("127.0.0.1", unnamed_port, [](int connection) { read_to_end(connection); });
    const Answer refused = through_socks("127.0.0.1", unnamed_port, "");
    EXPECT_EQ(refused.reply, 0x02) << said();
    EXPECT_EQ(unnamed.accepted(), 0);
    EXPECT_TRUE(front_->wait_for(
        fmt::format(" to 127.0.0.1 port {} closed: no Host line of {} names 127.0.0.1 port {}\n",
                    unnamed_port, config_, unnamed_port),
        5s))
        << front_->out();

    const Answer failed = through_socks("127.0.0.1", closed_port, "");
    EXPECT_EQ(failed.reply, 0x05) << said();  // connection refused
    EXPECT_TRUE(front_->wait_for(
        fmt::format(" to 127.0.0.1 port {} closed: 127.0.0.1 port {}: connect: Connection "
                    "refused (os error 111); the port did not open to the knock.",
                    closed_port, closed_port),
        5s))
        << front_->out();
}

// Another user's process neither gets a knock nor a reply.
TEST_F(SocksE2eTest, RefusesAnotherUsersConnections) {
    Listener first("127.0.0.1", first_port, [](int connection) { read_to_end(connection); });
    const auto refused =
        testing::run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "socat",
                      "-", fmt::format("TCP:127.0.0.1:{}", socks_port)},
                     connect_request("127.0.0.1", first_port));
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(
        front_->wait_for(" closed: its process belongs to uid 65534, not to this user (uid 0)", 5s))
        << front_->out();
    EXPECT_EQ(first.accepted(), 0);
    front_->signal(SIGTERM);
    EXPECT_EQ(front_->wait(5s), 0) << front_->out();
}

}  // namespace
}  // namespace halvoran
