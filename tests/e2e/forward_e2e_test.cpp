// halvoran-knock --listen: local connections relayed over knocked ones to a protected port, kept
// by the daemon or by rules of the test's own that admit the same numbers the same way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <list>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/mac.h"
#include "tests/support/daemon.h"
#include "tests/support/isn_connect.h"
#include "tests/support/knock_client.h"
#include "tests/support/listing.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/tcp.h"
#include "tests/support/wait.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;
using testing::Listener;
using testing::Process;
using testing::read_to_end;
using testing::run;
using testing::write_all;

constexpr std::uint16_t port = 2222;        // the protected service
constexpr std::uint16_t local_port = 9022;  // the forwarder's
constexpr const char* key = "forward-e2e-key";
constexpr const char* net_admin_only = "0000000000001000";
constexpr const char* none = "0000000000000000";

enum class Server { rules, daemon };

std::string name_of(const ::testing::TestParamInfo<Server>& info) {
    return info.param == Server::daemon ? "Daemon" : "Rules";
}

void PrintTo(Server server, std::ostream* out) {
    *out << (server == Server::daemon ? "the daemon" : "the test's rules");
}

// Echoes what each connection sends until it ends, serving any number of them at once.
class EchoServer {
  public:
    EchoServer() : listener_(testing::listen_on_loopback(port)) {
        // Room for every connection at once: a SYN dropped for want of it would come again
        // with its number, which the port then refuses as used.
        listen(listener_.get(), 128);
        accepting_ = std::thread([this] {
            while (true) {
                const int connection = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) return;
                ++accepted_;
                connections_.emplace_back([connection] {
                    try {
                        write_all(connection, read_to_end(connection));
                    } catch (const std::exception&) {
                    }
                    close(connection);
                });
            }
        });
    }
    ~EchoServer() {
        shutdown(listener_.get(), SHUT_RDWR);  // wakes accept()
        accepting_.join();
        for (auto& connection : connections_) connection.join();
    }
    int accepted() const { return accepted_; }

  private:
    Fd listener_;
    std::atomic<int> accepted_ = 0;
    std::list<std::thread> connections_;
    std::thread accepting_;
};

// A local connection to the forwarder's TCP port, or its Unix socket.
Fd connect_locally(const std::string& path = "") {
    sockaddr_storage address{};
    socklen_t length;
    if (path.empty()) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(local_port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
    } else {
        auto& unix_address = reinterpret_cast<sockaddr_un&>(address);
        unix_address.sun_family = AF_UNIX;
        std::strncpy(unix_address.sun_path, path.c_str(), sizeof unix_address.sun_path - 1);
        length = sizeof unix_address;
    }
    Fd connection(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return Fd();
    }
    return connection;
}

// Sends `data` through the forwarder, ends the sending side and reads what comes back; "" when
// the forwarder closes the connection (which resets it when data is left unread).
std::string exchange(const std::string& data, const std::string& path = "") {
    const Fd connection = connect_locally(path);
    if (!connection) return "cannot connect";
    try {
        write_all(connection.get(), data);
        shutdown(connection.get(), SHUT_WR);
        return read_to_end(connection.get());
    } catch (const std::runtime_error&) {
        return "";
    }
}

std::string pattern(std::size_t size, int seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((seed * 131 + i * 7) % 251);
    return data;
}

class ForwardE2eTest : public ::testing::TestWithParam<Server> {
  protected:
    void SetUp() override {
        HALVORAN_REQUIRE_NETNS();
        key_file_ = testing::write_key_file(dir_, "key", key);
        memory_ = testing::new_memory(dir_, "memory");
    }

    // The port admits each number once, and rejects the rest: the daemon keeps `connections`
    // numbers waiting in each slot and replaces each admitted one, the rules admit the slot's
    // first 64.
    void protect(std::uint32_t connections, std::uint64_t period) {
        if (GetParam() == Server::daemon) {
            daemon_.emplace(dir_.write(
                "config.yaml",
                fmt::format("ports:\n  {}:\n    psk: \"{}\"\n    reject: true\n    period: {}\n"
                            "    tolerance: 1\n    connections: {}\n",
                            port, key, period, connections)));
            ASSERT_TRUE(daemon_->wait_for("Setup done, starting main loop", 10s))
                << daemon_->process().out();
            return;
        }
        // The numbers of the slots of the next minute.
        const SeqMac mac(key, port, period);
        std::vector<std::uint32_t> numbers;
        for (std::uint64_t time = epoch_now_s().value(); time < epoch_now_s().value() + 60;
             time += period) {
            for (std::uint32_t i = 0; i < 64; ++i) numbers.push_back(mac.calc(time, i));
        }
        testing::guard_port(port, numbers);
    }

    // Starts the forwarder with its standard error as its output, and waits until it listens.
    void start_forwarder(std::vector<std::string> args, const std::string& key_file = "") {
        std::vector<std::string> argv = {"sh",
                                         "-c",
                                         "exec \"$0\" \"$@\" 2>&1",
                                         "env",
                                         "XDG_RUNTIME_DIR=" + memory_,
                                         HALVORAN_KNOCK_BIN,
                                         "-t",
                                         "2",
                                         "-k",
                                         key_file.empty() ? key_file_ : key_file};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"127.0.0.1", std::to_string(port)});
        forwarder_.emplace(argv);
        ASSERT_TRUE(forwarder_->wait_for("halvoran-knock: listening on ", 5s)) << forwarder_->out();
    }
    // What the forwarder said so far, for a failure's message: lines it wrote meanwhile too.
    std::string said() {
        forwarder_->wait_for("\n", 100ms, forwarder_->out().size());
        return forwarder_->out();
    }

    testing::TempDir dir_;
    std::string key_file_, memory_;
    std::optional<testing::Daemon> daemon_;
    std::optional<Process> forwarder_;
};

// Many connections at once, each with megabytes both ways, each over a number of its own.
TEST_P(ForwardE2eTest, RelaysManyConnectionsAtOnceBothWays) {
    protect(32, 30);
    EchoServer server;
    start_forwarder({"--listen", std::to_string(local_port), "--connections", "32"});
    testing::wait_for_quiet_moment(30, 10'000);
    std::vector<std::future<bool>> clients;
    for (int i = 0; i < 32; ++i) {
        clients.push_back(std::async(std::launch::async, [i] {
            const std::string data = pattern(1 << 20, i);
            return exchange(data) == data;
        }));
    }
    for (auto& client : clients) EXPECT_TRUE(client.get()) << said();
    EXPECT_EQ(server.accepted(), 32);
    EXPECT_EQ(forwarder_->out().find("closed"), std::string::npos) << forwarder_->out();
}

// Another user's process neither gets a knock nor reaches the service, over TCP or over a Unix
// socket that somebody opened to others.
TEST_P(ForwardE2eTest, RefusesAnotherUsersConnections) {
    protect(1, 2);
    EchoServer server;
    const std::string path = dir_.path() + "/forward.sock";
    for (const bool unix_socket : {false, true}) {
        SCOPED_TRACE(unix_socket ? "Unix socket" : "TCP");
        start_forwarder({"-p", "2", "--listen", unix_socket ? path : std::to_string(local_port)});
        std::vector<std::string> nobody = {"setpriv",        "--reuid=nobody", "--regid=nogroup",
                                           "--clear-groups", "socat",          "-"};
        if (unix_socket) {
            struct stat status = {};
            ASSERT_EQ(stat(path.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0600u);
            chmod(path.c_str(), 0666);
            chmod(dir_.path().c_str(), 0755);
            nobody.push_back("UNIX-CONNECT:" + path);
        } else {
            nobody.push_back(fmt::format("TCP:127.0.0.1:{}", local_port));
        }
        const int accepted = server.accepted();
        const auto refused = run(nobody, "from nobody");
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(forwarder_->wait_for(
            " closed: its process belongs to uid 65534, not to this user (uid 0)", 5s))
            << forwarder_->out();
        EXPECT_EQ(server.accepted(), accepted) << "no knock for nobody";

        EXPECT_EQ(exchange("mine", unix_socket ? path : ""), "mine") << said();
        forwarder_->signal(SIGTERM);
        EXPECT_EQ(forwarder_->wait(5s), 0);
    }
}

// A connection whose knock fails is closed with one line that names the cause; the next one
// gets through.
TEST_P(ForwardE2eTest, GoesOnAfterAFailedKnock) {
    protect(1, 2);
    start_forwarder({"--listen", std::to_string(local_port), "-p", "2"});
    testing::wait_for_quiet_moment(2, 1200);
    const std::uint64_t slot = epoch_now_s().value() / 2 * 2;
    EXPECT_EQ(exchange("nobody listens"), "");
    ASSERT_TRUE(forwarder_->wait_for(" closed: ", 5s)) << forwarder_->out();
    EXPECT_TRUE(std::regex_search(
        forwarder_->out(),
        std::regex(
            fmt::format("\nhalvoran-knock: connection from 127\\.0\\.0\\.1 port [0-9]+ closed: "
                        "127\\.0\\.0\\.1 port {}: connect: Connection refused \\(os error 111\\); "
                        "the port did not open to the knock\\. Likely causes: [^\n]* s slot\n$",
                        port))))
        << forwarder_->out();

    // The next connection takes the slot's second number, which the daemon publishes as the
    // first one is admitted; a RST tells the client nothing of when that was.
    if (GetParam() == Server::daemon) {
        const std::uint32_t second = SeqMac(key, port, 2).calc(slot, 1);
        ASSERT_TRUE(
            testing::eventually([&] { return testing::holds("valid_seq", port, second); }, 1s));
    }
    EchoServer server;
    EXPECT_EQ(exchange("now it listens"), "now it listens") << forwarder_->out();
    EXPECT_EQ(server.accepted(), 1);
}

// A wrong key at a port that drops what it does not admit: the first knock goes unanswered, and
// the forwarder closes the connection after that knock's timeout, with one line, rather than try
// every number of the slot, each with a timeout of its own. A connection in the second after
// it gets the same line at once, without a knock.
TEST_P(ForwardE2eTest, AnUnansweredKnockClosesTheConnectionWithOneLine) {
    if (GetParam() == Server::rules) GTEST_SKIP() << "the rules reset what they do not admit";
    daemon_.emplace(dir_.write(
        "config.yaml",
        fmt::format("ports:\n  {}:\n    psk: \"{}\"\n    connections: 16\n", port, key)));
    ASSERT_TRUE(daemon_->wait_for("Setup done, starting main loop", 10s))
        << daemon_->process().out();
    EchoServer server;
    const std::string wrong = testing::write_key_file(dir_, "wrong", "not-the-key");
    start_forwarder({"--listen", std::to_string(local_port), "--connections", "16"}, wrong);

    EXPECT_EQ(exchange("first"), "");
    const auto first = forwarder_->wait_for(" closed: ", 15s);
    ASSERT_TRUE(first) << forwarder_->out();
    EXPECT_EQ(exchange("second"), "");
    ASSERT_TRUE(forwarder_->wait_for(" closed: ", 15s, *first)) << forwarder_->out();

    const std::regex closed(
        fmt::format("halvoran-knock: connection from 127\\.0\\.0\\.1 port [0-9]+ closed: "
                    "(127\\.0\\.0\\.1 port {}: connect: Connection timed out \\(os error 110\\); "
                    "the port did not open to the knock\\. Likely causes: [^\n]* s slot)\n",
                    port));
    const std::string out = forwarder_->out();
    std::vector<std::string> lines;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), closed);
         it != std::sregex_iterator(); ++it) {
        lines.push_back((*it)[1]);
    }
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_EQ(lines[0], lines[1]) << "the same knock's line, its time included";
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;  // and "listening on"
    EXPECT_EQ(server.accepted(), 0);
}

// CAP_NET_ADMIN stays permitted, never effective but while a number is set; a signal ends every
// connection, removes the Unix socket and exits with 0.
TEST_P(ForwardE2eTest, HoldsTheCapabilityPermittedOnlyAndEndsCleanlyOnASignal) {
    protect(1, 2);
    Listener server("127.0.0.1", port, [](int connection) {
        write_all(connection, "greeting");
        read_to_end(connection);
    });
    const std::string path = dir_.path() + "/forward.sock";
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        start_forwarder({"-p", "2", "--listen", path});
        const Fd relayed = connect_locally(path);
        char greeting[8];
        ASSERT_EQ(read(relayed.get(), greeting, sizeof greeting), 8);
        for (const auto& sets : testing::thread_capabilities(forwarder_->pid())) {
            EXPECT_EQ(sets.at("CapPrm"), net_admin_only);
            EXPECT_EQ(sets.at("CapEff"), none);
            EXPECT_EQ(sets.at("CapInh"), none);
            EXPECT_EQ(sets.at("CapAmb"), none);
        }
        forwarder_->signal(signal);
        EXPECT_EQ(forwarder_->wait(5s), 0) << forwarder_->out();
        EXPECT_EQ(read_to_end(relayed.get()), "") << "the connection ended with the forwarder";
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(forwarder_->out().find("closed"), std::string::npos) << forwarder_->out();
    }
}

// The daemon keeps `connections` from its configuration; the rules stand in for it where it
// does not.
INSTANTIATE_TEST_SUITE_P(Servers, ForwardE2eTest, ::testing::Values(Server::rules, Server::daemon),
                         name_of);

}  // namespace
}  // namespace halvoran
