// The real halvoran-knock against a real listener on loopback, in a namespace whose nftables
// rules let a SYN to the port through only with the key's number, and count those SYNs.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/fingerprint.h"
#include "common/mac.h"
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
using testing::receive_fd;
using testing::run;
using testing::write_all;

constexpr std::uint16_t port = 4242;
constexpr std::uint64_t period = 86400;
constexpr const char* key = "knock-key";
constexpr uid_t nobody = 65534;

// What a file written with `echo knock-key > file` holds.
const std::string key_file_content = std::string(key) + "\n";

class KnockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HALVORAN_REQUIRE_NETNS();
        char pattern[] = "/tmp/halvoran-knock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        key_path_ = dir_ + "/key";
        // Open to a plain user, whose memory of used slots lies in it.
        chmod(dir_.c_str(), 0711);
        write_key(0600);
        guard_port(port);
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    void write_key(mode_t mode) {
        std::ofstream(key_path_) << key_file_content;
        chmod(key_path_.c_str(), mode);
    }

    // A SYN to the port passes only with the number that the key gives `key_port` in the
    // current or the next slot (the client may compute its number just after a slot ends), and
    // is counted; any other SYN meets `otherwise`. A reset answers the check's plain connection
    // at once.
    void guard_port(std::uint16_t key_port, const char* otherwise = "reject with tcp reset") {
        const SeqMac mac(key, key_port, period);
        const std::uint64_t now = epoch_now_s().value();
        guard_numbers({mac.calc(now), mac.calc(now + period)}, otherwise);
    }
    void guard_numbers(const std::vector<std::uint32_t>& numbers,
                       const char* otherwise = "reject with tcp reset") {
        run({"nft", "delete", "table", "inet", "knock_test"});
        const auto syn = fmt::format("tcp dport {} tcp flags & (syn | ack) == syn", port);
        const auto result =
            run({"nft", "-f", "-"}, fmt::format(R"(
            table inet knock_test {{
                counter knocks {{ }}
                chain input {{
                    type filter hook input priority 0; policy accept;
                    {0} tcp sequence {{ {1} }} counter name knocks accept
                    {0} {2}
                }}
            }})",
                                                syn, fmt::join(numbers, ", "), otherwise));
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // SYNs to the port that carried the key's number.
    int knocks() {
        const auto counted = testing::counter_packets("knock_test", "knocks");
        return counted ? static_cast<int>(*counted) : -1;
    }

    // The client's command line with the key file, or "-" for standard input. Its memory of
    // used slots is `memory_`, or else a new one for each run: a second knock in the slot would
    // wait, and these tests count what the server sees.
    std::vector<std::string> knock_with_key(const std::string& key_source,
                                            std::vector<std::string> args, const std::string& host,
                                            uid_t user = 0) {
        std::string memory = memory_;
        if (memory.empty()) {
            memory = fmt::format("{}/memory-{}", dir_, memories_++);
            mkdir(memory.c_str(), 0700);
            EXPECT_EQ(chown(memory.c_str(), user, user), 0);
        }
        std::vector<std::string> argv = {"env",     "XDG_RUNTIME_DIR=" + memory, HALVORAN_KNOCK_BIN,
                                         "-p",      std::to_string(period),      "-k",
                                         key_source};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(host);
        argv.push_back(std::to_string(port));
        return argv;
    }
    std::vector<std::string> knock(std::vector<std::string> args, const std::string& host) {
        return knock_with_key(key_path_, std::move(args), host);
    }

    std::string dir_;
    std::string key_path_;
    std::string memory_;
    int memories_ = 0;
};

// Reads until the client ends, then closes: the client closes first, so its side of the
// connection goes to TIME-WAIT.
void drain(int connection) { read_to_end(connection); }

TEST_F(KnockTest, CheckCarriesTheNumberOverIpv4AndIpv6) {
    const std::pair<const char*, const char*> hosts[] = {
        {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"[::1]", "::1"},  // in brackets, as in URLs
    };
    for (const auto& [host, address] : hosts) {
        Listener listener(address, port, drain);
        const auto result = run(knock({"--check"}, host));
        EXPECT_EQ(result.status, 0) << host << ": " << result.err;
        EXPECT_EQ(result.out + result.err, "") << host;
    }
    EXPECT_EQ(knocks(), 3);
}

TEST_F(KnockTest, AnotherNumberIsDroppedAndTimesOut) {
    guard_port(port, "drop");
    Listener listener("127.0.0.1", port, drain);
    const std::string other_key = dir_ + "/other";
    std::ofstream(other_key) << "another-key\n";
    chmod(other_key.c_str(), 0600);
    const std::uint64_t before = epoch_now_s().value();
    const auto result = run(knock_with_key(other_key, {"--check", "-t", "1"}, "127.0.0.1"));
    const std::uint64_t after = epoch_now_s().value();
    EXPECT_EQ(result.status, 1);
    // The error, then what may have caused it and the facts to judge by.
    const std::string error = fmt::format(
        "halvoran-knock: 127.0.0.1 port {}: connect: Connection timed out (os error 110)\n", port);
    ASSERT_EQ(result.err.substr(0, error.size()), error);
    const std::string explanation = result.err.substr(error.size());
    EXPECT_EQ(explanation.rfind("halvoran-knock: the port did not open to the knock. Likely "
                                "causes: a wrong key",
                                0),
              0u)
        << explanation;
    bool facts = false;
    for (std::uint64_t now = before; now <= after; ++now) {
        facts |= explanation.ends_with(fmt::format(" local time, with {} s left in its {} s slot\n",
                                                   period - now % period, period));
    }
    EXPECT_TRUE(facts) << explanation;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2);
    EXPECT_EQ(knocks(), 0);
    EXPECT_EQ(listener.accepted(), 0);
}

TEST_F(KnockTest, FamilyOptionsChooseTheAddresses) {
    Listener v4("127.0.0.1", port, drain);
    Listener v6("::1", port, drain);
    EXPECT_EQ(run(knock({"--check", "-4"}, "127.0.0.1")).status, 0);
    EXPECT_EQ(run(knock({"--check", "-6"}, "::1")).status, 0);
    for (const auto& [family, host] : {std::pair{"-4", "::1"}, std::pair{"-6", "127.0.0.1"}}) {
        const auto result = run(knock({"--check", family}, host));
        EXPECT_EQ(result.status, 1) << family;
        EXPECT_EQ(result.err.rfind(fmt::format("halvoran-knock: cannot resolve {}: ", host), 0), 0u)
            << result.err;
    }
    EXPECT_EQ(knocks(), 2);
}

// Whether every connection to or from `at` on IPv4 has closed at both ends: none is in a state
// other than TIME-WAIT, besides the listener.
bool closed_at_both_ends(std::uint16_t at) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the heading
    for (std::string index, local, remote, state; tcp >> index >> local >> remote >> state;) {
        std::getline(tcp, line);
        const std::string ours = fmt::format(":{:04X}", at);
        const bool involved = local.ends_with(ours) || remote.ends_with(ours);
        if (involved && state != "06" && state != "0A") return false;
    }
    return true;
}

// The kernel may reuse the 4-tuple of a connection in TIME-WAIT for a new one, and then it
// overwrites the preset number. A small port range makes such tuples come round quickly; each
// knock starts once the one before has closed, its tuple in TIME-WAIT.
TEST_F(KnockTest, ManyConnectionsInARowAllCarryTheNumber) {
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40039";
    Listener listener("127.0.0.1", port, drain);
    constexpr int connections = 30;
    for (int i = 0; i < connections; ++i) {
        const auto result = run(knock({"--check", "-t", "2"}, "127.0.0.1"));
        ASSERT_EQ(result.status, 0) << "connection " << i << ": " << result.err;
        ASSERT_TRUE(testing::eventually([] { return closed_at_both_ends(port); }, 5s)) << i;
    }
    EXPECT_EQ(knocks(), connections);

    std::ifstream tcp("/proc/net/tcp");
    int time_wait = 0;
    for (std::string line; std::getline(tcp, line);) {
        if (line.find(fmt::format(":{:04X} 06 ", port)) != std::string::npos) ++time_wait;
    }
    EXPECT_GE(time_wait, connections - 1) << "the client's side should be in TIME-WAIT";
}

// The server answers only after the client's end of data: without a half-close it would wait.
TEST_F(KnockTest, RelayCarriesDataBothWaysAndHalfClosesAtTheEndOfInput) {
    Listener listener("127.0.0.1", port, [](int connection) {
        write_all(connection, "echo:" + read_to_end(connection));
    });
    std::string input(200'000, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i % 253);
    const auto result = run(knock({}, "127.0.0.1"), input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out == "echo:" + input) << result.out.size() << " bytes";
    EXPECT_EQ(knocks(), 1);
}

// The capability lines of /proc/{pid}/status.
std::map<std::string, std::string> capabilities(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::map<std::string, std::string> lines;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Cap", 0) == 0) lines[line.substr(0, 6)] = line.substr(line.find('\t') + 1);
    }
    return lines;
}

TEST_F(KnockTest, RelayGoesOnAfterTheServerHalfClosesAndHoldsNoCapability) {
    std::promise<std::string> received;
    Listener listener("127.0.0.1", port, [&](int connection) {
        write_all(connection, "greeting");
        shutdown(connection, SHUT_WR);
        received.set_value(read_to_end(connection));
    });
    // One socket as the client's standard input and output, as inetd would give it.
    int stdio[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stdio), 0);
    Process client(knock({}, "127.0.0.1"), stdio[0], stdio[0]);
    close(stdio[0]);

    EXPECT_EQ(read_to_end(stdio[1]), "greeting");
    auto held = capabilities(client.pid());
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
        EXPECT_EQ(held[set], "0000000000000000") << set << " while relaying";
    }
    write_all(stdio[1], "late reply");
    shutdown(stdio[1], SHUT_WR);
    auto reply = received.get_future();
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reply.get(), "late reply");
    EXPECT_EQ(client.wait(10s), 0) << client.err();
    EXPECT_EQ(client.err(), "");
    close(stdio[1]);
}

TEST_F(KnockTest, FdpassHandsOverTheConnectedSocketAndExits) {
    Listener listener("127.0.0.1", port, [](int connection) {
        write_all(connection, "pong:" + read_to_end(connection));
    });
    int channel[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    Process client(knock({"--fdpass"}, "127.0.0.1"), channel[0], channel[0]);
    close(channel[0]);
    const int connection = receive_fd(channel[1]);
    ASSERT_GE(connection, 0);
    // The client is gone before any data flows: nothing stays between ssh and the server.
    EXPECT_EQ(client.wait(10s), 0) << client.err();
    EXPECT_EQ(client.err(), "");

    write_all(connection, "ping");
    shutdown(connection, SHUT_WR);
    EXPECT_EQ(read_to_end(connection), "pong:ping");
    EXPECT_EQ(knocks(), 1);
    close(connection);
    close(channel[1]);
}

TEST_F(KnockTest, WithoutNetAdminItSaysSoInOneLine) {
    Listener listener("127.0.0.1", port, drain);
    const std::string expected = fmt::format(
        "halvoran-knock: setting the initial sequence number needs CAP_NET_ADMIN: run as root, or "
        "grant it with `setcap cap_net_admin+ep {}`\n",
        std::filesystem::canonical(HALVORAN_KNOCK_BIN).string());
    const std::vector<std::pair<std::vector<std::string>, uid_t>> privileges = {
        {{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}, nobody},  // a user
        {{"setpriv", "--bounding-set=-net_admin"}, 0},  // root with every other capability
        {{"setpriv", "--inh-caps=-all", "--bounding-set=-all"}, 0},  // root with none at all
    };
    for (auto [argv, user] : privileges) {
        // The key from standard input, which nobody can read too.
        const auto client = knock_with_key("-", {"--check"}, "127.0.0.1", user);
        argv.insert(argv.end(), client.begin(), client.end());
        const auto result = run(argv, key_file_content);
        EXPECT_EQ(result.status, 1) << argv[1];
        EXPECT_EQ(result.out, "") << argv[1];
        EXPECT_EQ(result.err, expected) << argv[1];
    }
    EXPECT_EQ(knocks(), 0);
    EXPECT_EQ(listener.accepted(), 0);
}

TEST_F(KnockTest, PrintNeedsNoPrivilegeAndShowsTheNumberAndSecondsLeft) {
    const SeqMac mac(key, port, period);
    const std::uint64_t before = epoch_now_s().value();
    auto argv = knock_with_key("-", {"--print"}, "127.0.0.1");
    argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    const auto result = run(argv, key_file_content);
    const std::uint64_t after = epoch_now_s().value();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    bool matched = false;
    for (std::uint64_t now = before; now <= after; ++now) {
        matched |= result.out ==
                   fmt::format("number={} seconds_left={}\n", mac.calc(now), period - now % period);
    }
    EXPECT_TRUE(matched) << result.out;
}

TEST_F(KnockTest, AKeyFileOthersCanReadIsUsedWithAWarning) {
    write_key(0644);
    Listener listener("127.0.0.1", port, drain);
    const auto result = run(knock({"--check"}, "127.0.0.1"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "halvoran-knock: warning: group or others can read the key in " +
                              key_path_ + " (chmod 600 it)\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(knocks(), 1);
}

// A router in between translates the server's port 22 to PORT: the number is port 22's.
TEST_F(KnockTest, KeyPortComputesTheNumberOfTheServersPort) {
    guard_port(22);
    Listener listener("127.0.0.1", port, drain);
    const auto translated = run(knock({"--check", "-P", "22"}, "127.0.0.1"));
    EXPECT_EQ(translated.status, 0) << translated.err;
    EXPECT_EQ(knocks(), 1);
    const auto untranslated = run(knock({"--check", "-t", "1"}, "127.0.0.1"));
    EXPECT_EQ(untranslated.status, 1) << "PORT's own number opened the port";
    EXPECT_EQ(knocks(), 1);

    const SeqMac server(key, 22, period);
    const auto printed = run(knock({"--print", "-P", "22"}, "127.0.0.1"));
    EXPECT_EQ(printed.out.rfind(fmt::format("number={} ", server.calc(epoch_now_s().value())), 0),
              0u)
        << printed.out;
}

// With a standard descriptor closed at start, the connection must not take its place: as
// standard input or output, the relay would send the server's data back to the server.
TEST_F(KnockTest, ClosedStandardDescriptorsDoNotBecomeTheConnection) {
    for (const char* closing : {"<&-", ">&-", "<&- >&- 2>&-"}) {
        SCOPED_TRACE(closing);
        std::promise<std::string> echoed;
        Listener listener("127.0.0.1", port, [&](int connection) {
            write_all(connection, "greeting");
            shutdown(connection, SHUT_WR);
            echoed.set_value(read_to_end(connection));
        });
        auto argv = knock({}, "127.0.0.1");
        argv.insert(argv.begin(), {"sh", "-c", std::string("exec \"$0\" \"$@\" ") + closing});
        const auto result = run(argv);
        EXPECT_EQ(result.status, 0) << result.err;
        auto back = echoed.get_future();
        ASSERT_EQ(back.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(back.get(), "") << "the server's data came back to it";
    }
    EXPECT_EQ(knocks(), 3);
}

// The client remembers the numbers it used. Where the port admits a slot's first number alone, as
// an older daemon's did, a second knock in the slot finds the next number refused after the
// first opened the port: it waits for the next slot, or with --no-wait fails at once, and so do
// the knocks after it in the slot. Each key has its own slots, and a knock that sent no SYN uses
// no number.
TEST_F(KnockTest, ASecondKnockInTheSlotWaitsForTheNextOrFailsAtOnce) {
    const std::string memory = dir_ + "/runtime";
    ASSERT_EQ(mkdir(memory.c_str(), 0700), 0);
    memory_ = memory;
    constexpr std::uint64_t slot_length = 4;
    // Either key's number of any slot in the next minute opens the port: what is under test is
    // the client's own memory.
    std::vector<std::uint32_t> numbers;
    for (const char* each : {key, "another-key"}) {
        const SeqMac mac(each, port, slot_length);
        for (std::uint64_t t = epoch_now_s().value(); t < epoch_now_s().value() + 60;
             t += slot_length) {
            numbers.push_back(mac.calc(t));
        }
    }
    guard_numbers(numbers);
    Listener listener("127.0.0.1", port, drain);
    const std::string other_key = dir_ + "/other";
    std::ofstream(other_key) << "another-key\n";
    chmod(other_key.c_str(), 0600);

    const auto knock_in_short_slots = [&](const std::string& key_file,
                                          std::vector<std::string> args) {
        args.insert(args.end(), {"--check", "-p", std::to_string(slot_length)});
        return run(knock_with_key(key_file, args, "127.0.0.1"));
    };
    const std::string spent = fmt::format(
        "halvoran-knock: the server published no more numbers of this slot for 127\\.0\\.0\\.1 "
        "port {} \\(the port opened to earlier ones but not to the next: an older daemon "
        "publishes only its first number, or the service stopped\\): ",
        port);
    const std::string refused_line = fmt::format(
        "halvoran-knock: 127\\.0\\.0\\.1 port {}: connect: Connection refused \\(os error 111\\)\n",
        port);
    // Early in a slot, so that the knocks before the wait fall into it.
    const std::uint64_t first_slot =
        testing::wait_for_slot_phase(slot_length, 0, 1000) / 1000 / slot_length;

    // A knock whose SYN never left, for want of CAP_NET_ADMIN, leaves the slot unused.
    auto unprivileged =
        knock_with_key(key_path_, {"--check", "-p", std::to_string(slot_length)}, "127.0.0.1");
    unprivileged.insert(unprivileged.begin(),
                        {"setpriv", "--inh-caps=-all", "--bounding-set=-all"});
    const auto without_net_admin = run(unprivileged);
    EXPECT_EQ(without_net_admin.status, 1);
    EXPECT_NE(without_net_admin.err.find("needs CAP_NET_ADMIN"), std::string::npos)
        << without_net_admin.err;

    const auto first = knock_in_short_slots(key_path_, {});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    const auto refused = knock_in_short_slots(key_path_, {"--no-wait"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(std::regex_match(
        refused.err, std::regex(refused_line + spent + "the next slot starts in [1-4] s\n")))
        << refused.err;
    const auto other = knock_in_short_slots(other_key, {"--no-wait"});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.err, "");

    const auto waited = knock_in_short_slots(key_path_, {});
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_TRUE(
        std::regex_match(waited.err, std::regex(spent + "waiting [1-4] s for the next slot\n")))
        << waited.err;
    EXPECT_GT(epoch_now_s().value() / slot_length, first_slot);
    EXPECT_EQ(listener.accepted_within(3, 1s), 3);

    std::ifstream file(memory + "/halvoran-knock/used-slots");
    const std::string remembered((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
    // The last knock claimed its number once the slot it waited for began, when the memory
    // forgot the first slot of both keys.
    EXPECT_EQ(std::count(remembered.begin(), remembered.end(), '\n'), 1) << remembered;
    for (const char* secret : {key, "another-key", "127.0.0.1"}) {
        EXPECT_EQ(remembered.find(secret), std::string::npos) << secret;
    }
}

// Whether /proc/net/tcp holds a connection to the port in SYN-SENT: a SYN is out.
bool syn_sent_to(std::uint16_t to) {
    std::ifstream tcp("/proc/net/tcp");
    for (std::string line; std::getline(tcp, line);) {
        if (line.find(fmt::format(":{:04X} 02 ", to)) != std::string::npos) return true;
    }
    return false;
}

// Whether the process waits in the system call `number` (as /proc/PID/syscall shows it).
bool in_system_call(pid_t pid, long number) {
    std::ifstream syscall(fmt::format("/proc/{}/syscall", pid));
    long current = -1;
    return static_cast<bool>(syscall >> current) && current == number;
}

// The capability is needed only to set a SYN's number: it is never effective while the client
// waits for a slot or connects, and stays permitted only until the knock has its connection, as
// a refused number may give way to another. Connecting a socket that left repair mode needs
// none.
TEST_F(KnockTest, HoldsTheCapabilityPermittedOnlyWhileItWaitsForASlotOrConnects) {
    const auto expect_permitted_only = [](pid_t pid, const char* while_doing) {
        auto held = capabilities(pid);
        EXPECT_EQ(held["CapPrm"], "0000000000001000") << while_doing;
        for (const char* set : {"CapInh", "CapEff", "CapAmb"}) {
            EXPECT_EQ(held[set], "0000000000000000") << set << " while " << while_doing;
        }
    };
    guard_port(port, "drop");
    Listener listener("127.0.0.1", port, drain);

    // Another key's SYN goes unanswered, and the client waits for the handshake.
    const std::string other_key = dir_ + "/other";
    std::ofstream(other_key) << "another-key\n";
    chmod(other_key.c_str(), 0600);
    {
        Process connecting(knock_with_key(other_key, {"--check", "-t", "10"}, "127.0.0.1"));
        ASSERT_TRUE(testing::eventually([&] { return syn_sent_to(port); }, 10s));
        expect_permitted_only(connecting.pid(), "connecting");
    }

    // The port admits the slot's first number alone, as an older daemon did: the second knock's
    // number is refused after the first opened the port, so it waits for the next slot, a day
    // away.
    guard_port(port);
    memory_ = dir_ + "/runtime";
    ASSERT_EQ(mkdir(memory_.c_str(), 0700), 0);
    const auto first = run(knock({"--check"}, "127.0.0.1"));
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    const auto second = knock({"--check"}, "127.0.0.1");
    argv.insert(argv.end(), second.begin(), second.end());
    Process waiting(argv);
    ASSERT_TRUE(waiting.wait_for("s for the next slot", 10s)) << waiting.out();
    ASSERT_TRUE(testing::eventually(
        [&] { return in_system_call(waiting.pid(), SYS_clock_nanosleep); }, 10s));
    expect_permitted_only(waiting.pid(), "waiting for the next slot");
    EXPECT_EQ(knocks(), 1);
}

// A key of --genkey is 44 bytes: a larger file is refused before it fills the memory.
TEST_F(KnockTest, AKeyFileOfMoreThan4KiBIsRefused) {
    const auto endless = run(knock_with_key("/dev/zero", {"--check"}, "127.0.0.1"));
    EXPECT_EQ(endless.status, 1);
    EXPECT_EQ(endless.err,
              "halvoran-knock: key file /dev/zero is larger than 4 KiB, too large for a key file "
              "(a key of halvoran-knock --genkey has 44 bytes)\n");
    const auto piped = run(knock_with_key("-", {"--check"}, "127.0.0.1"), std::string(10'000, 'k'));
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err,
              "halvoran-knock: standard input is larger than 4 KiB, too large for a key file (a "
              "key of halvoran-knock --genkey has 44 bytes)\n");
    EXPECT_EQ(knocks(), 0);
}

// The key alone on standard output, for a key file; its fingerprint on standard error.
TEST_F(KnockTest, GenkeyNeedsNoPrivilegeAndNoOtherArgument) {
    const auto result = run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                             HALVORAN_KNOCK_BIN, "--genkey"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::regex_match(result.out, std::regex("[A-Za-z0-9+/]{43}=\n"))) << result.out;
    EXPECT_EQ(result.err, "halvoran-knock: key fingerprint " +
                              key_fingerprint(result.out.substr(0, result.out.size() - 1)) + "\n");
}

TEST_F(KnockTest, FingerprintNeedsNoPrivilegeAndReadsTheKeyAsAKnockDoes) {
    // SHA3-256 of "abc" starts 3a985da7 (FIPS 202's example); the line end is not the key's.
    const auto from_input = run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 HALVORAN_KNOCK_BIN, "--fingerprint", "-k", "-"},
                                "abc\r\n");
    EXPECT_EQ(from_input.status, 0) << from_input.err;
    EXPECT_EQ(from_input.out, "3a985da7\n");
    EXPECT_EQ(from_input.err, "");

    const auto from_file = run({HALVORAN_KNOCK_BIN, "--fingerprint", "-k", key_path_});
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(from_file.out, key_fingerprint(key) + "\n");
    EXPECT_EQ(from_file.err, "");
}

}  // namespace
}  // namespace halvoran
