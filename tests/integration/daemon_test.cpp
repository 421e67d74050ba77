// The real daemon against the real kernel: publishing, reload, exit and failures.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/mac.h"
#include "daemon/audit/nflog_socket.h"
#include "daemon/nftables/layout.h"
#include "tests/support/captured_log.h"
#include "tests/support/daemon.h"
#include "tests/support/isn_connect.h"
#include "tests/support/listing.h"
#include "tests/support/netns.h"
#include "tests/support/tcp.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::port_status;
using testing::set_elements;
using testing::wait_for_slot_phase;

// Short slots keep the tests quick: numbers live 2 to 4 seconds. Keys of 16 bytes and more, and
// files of mode 0600, keep the daemon from warning where a test does not ask for it.
constexpr const char* alpha_key = "alpha-key-of-the-tests";
constexpr const char* beta_key = "beta-key-of-the-tests";
constexpr const char* two_keys_on_2222 = R"(
ports:
  2222:
    psk: ["alpha-key-of-the-tests", "beta-key-of-the-tests"]
    period: 3
    tolerance: 1
)";

std::string ports_config(const std::vector<int>& ports, const std::string& leave_policy) {
    std::string text =
        "global:\n  psk: \"shared-key-of-the-tests\"\n  period: 3\n  tolerance: 1\nports:\n";
    for (int port : ports) text += fmt::format("  {}: {{}}\n", port);
    if (!leave_policy.empty()) text += "leave_policy: " + leave_policy + "\n";
    return text;
}

// Whether the input chain's map sends the port to its chain, whose rules are what `form` says.
bool dispatched_to_chain(std::uint16_t port,
                         const std::function<bool(const nlohmann::json&)>& form) {
    const TableSnapshot table = testing::listed_table();
    const auto chain = table.objects.find({"chain", port_chain_name(port)});
    return dispatched_ports(table, "dispatch").contains(port) && chain != table.objects.end() &&
           form(chain->second.value("rules", nlohmann::json::array()));
}

// A port that a knock opens: a rule looks the number up in valid_seq, and the chain's last rule
// gives what is left its policy.
bool requires_knock(std::uint16_t port, const char* policy = "drop") {
    return dispatched_to_chain(port, [&](const nlohmann::json& rules) {
        return !rules.empty() && testing::verdict(rules.back()) == policy &&
               std::any_of(rules.begin(), rules.end(), [](const nlohmann::json& rule) {
                   return testing::uses_set(rule, "valid_seq");
               });
    });
}
// A port left closed: its chain's one rule gives every packet the policy.
bool closed(std::uint16_t port, const char* policy = "drop") {
    return dispatched_to_chain(port, [&](const nlohmann::json& rules) {
        return rules.size() == 1 && testing::verdict(rules[0]) == policy;
    });
}

// Whether a socket of this network namespace is bound to the abstract name `name`.
bool abstract_socket_bound(const std::string& name) {
    std::ifstream sockets("/proc/net/unix");
    for (std::string line; std::getline(sockets, line);) {
        if (line.ends_with(" @" + name)) return true;
    }
    return false;
}

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override { HALVORAN_REQUIRE_NETNS(); }

    // Starts the daemon and waits until its first pass is logged.
    Daemon& start(const std::string& config_text, std::vector<std::string> prefix = {}) {
        config = dir.write("config.yaml", config_text);
        std::filesystem::permissions(config, std::filesystem::perms(0600));
        daemon.emplace(config, std::move(prefix));
        setup = daemon->wait_for("Setup done, starting main loop", 10s);
        EXPECT_TRUE(setup) << daemon->process().out();
        return *daemon;
    }

// Tests that change the daemon's table from outside can do so only where it has no owner.
#define SKIP_WHERE_THE_TABLE_IS_OWNED()                                                \
    do {                                                                               \
        if (daemon->owns_table())                                                      \
            GTEST_SKIP() << "the kernel keeps other processes out of the owned table"; \
    } while (false)

    // Sends a signal and waits for the record that follows it.
    std::size_t signal_and_wait(int signal, const std::string& message) {
        const std::size_t before = daemon->records().size();
        daemon->process().signal(signal);
        const auto at = daemon->wait_for(message, 5s, before);
        EXPECT_TRUE(at) << message << "\n" << daemon->process().out();
        return at.value_or(0);
    }

    // Whether the daemon warned of a change by another process after the `after`-th record and
    // before it published the next slot's numbers: it reads the kernel's notifications before
    // it publishes, so one about a change made before that would have shown.
    bool changed_before_next_publication(std::size_t after) {
        const auto published = daemon->wait_for("Allowing sequence", 5s, after);
        EXPECT_TRUE(published) << daemon->process().out();
        const auto changed = daemon->wait_for("Another process changed the table", 0ms, after);
        return changed && (!published || *changed < *published);
    }

    testing::TempDir dir;
    std::string config;
    std::optional<Daemon> daemon;
    std::optional<std::size_t> setup;
};

struct ReloadCase {
    const char* name;
    void (*change)(const std::string& config);
    std::vector<std::string> expected;
};

TEST_F(DaemonTest, ReloadLogsWhatItDid) {
    const std::vector<ReloadCase> cases = {
        {"unchanged",
         [](const std::string&) {},
         {"Received reload signal", "No changes, not reapplying config"}},
        {"unreadable",
         [](const std::string& path) { std::filesystem::remove(path); },
         {"Received reload signal",
          "Failed to reload config: Unable to access config at '{}': "
          "No such file or directory (os error 2)",
          "Continuing with old config.", "No changes, not reapplying config"}},
        {"changed",
         [](const std::string& path) {
             std::ofstream(path, std::ios::app) << "  2223:\n    psk: \"gamma-key-of-the-tests\"\n";
         },
         {"Received reload signal", "Reloaded configuration"}},
        // Files that would block the daemon or never end are refused.
        {"FIFO",
         [](const std::string& path) {
             std::filesystem::remove(path);
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         },
         {"Received reload signal",
          "Failed to reload config: Unable to parse config at '{}': not a regular file but a FIFO",
          "Continuing with old config.", "No changes, not reapplying config"}},
        {"endless",
         [](const std::string& path) {
             std::filesystem::remove(path);
             std::filesystem::create_symlink("/dev/zero", path);
         },
         {"Received reload signal",
          "Failed to reload config: Unable to parse config at '{}': not a regular file but a "
          "character device",
          "Continuing with old config.", "No changes, not reapplying config"}},
        {"too large",
         [](const std::string& path) {
             std::ofstream(path, std::ios::app) << "#" << std::string(1 << 20, 'x') << "\n";
         },
         {"Received reload signal",
          "Failed to reload config: Unable to parse config at '{}': larger than 1 MiB",
          "Continuing with old config.", "No changes, not reapplying config"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(two_keys_on_2222);
        ASSERT_TRUE(daemon->wait_for("Allowing sequence", 5s, *setup));
        c.change(config);
        const std::size_t before = daemon->records().size();
        signal_and_wait(SIGHUP, fmt::format(fmt::runtime(c.expected.back()), config));
        auto messages = daemon->messages_from(before);
        messages.resize(std::min(messages.size(), c.expected.size()));
        std::vector<std::string> expected;
        for (const auto& e : c.expected) expected.push_back(fmt::format(fmt::runtime(e), config));
        EXPECT_EQ(messages, expected);
        // Whatever the file was, the daemon still answers.
        daemon->process().signal(SIGTERM);
        EXPECT_EQ(daemon->process().wait(5s), 0);
        daemon.reset();
        std::filesystem::remove(config);
    }
}

TEST_F(DaemonTest, WarningsAreLoggedAtStartAndAtEveryReload) {
    start(R"(
ports:
  2222:
    psk: "short-key"
    period: 3
    tolernce: 1
)");
    const std::vector<std::string> warnings = {
        "ports.2222.tolernce at line 6 column 5 names no setting and is ignored",
        "ports.2222.psk is shorter than 16 bytes: use a long random key (halvoran-knock "
        "--genkey)"};
    std::vector<std::string> at_start;
    for (const auto& record : daemon->records()) {
        if (record.level == "WARN") at_start.push_back(record.message);
    }
    EXPECT_EQ(at_start, warnings);

    const std::size_t before = daemon->records().size();
    signal_and_wait(SIGHUP, "No changes, not reapplying config");
    std::vector<std::string> expected = {"Received reload signal"};
    expected.insert(expected.end(), warnings.begin(), warnings.end());
    expected.push_back("No changes, not reapplying config");
    EXPECT_EQ(daemon->messages_from(before), expected);
    EXPECT_EQ(daemon->process().out().find("short-key"), std::string::npos);
}

TEST_F(DaemonTest, ChangedConfigurationRepublishesEveryPort) {
    start(ports_config({2222, 2223}, ""));
    dir.write("config.yaml", ports_config({2222, 2223}, "false"));
    const std::size_t received = signal_and_wait(SIGHUP, "Received reload signal");
    const auto reloaded = daemon->wait_for("Reloaded configuration", 3s, received);
    ASSERT_TRUE(reloaded);
    // The application publishes both ports again, whatever the slot.
    std::set<std::string> ports;
    const auto records = daemon->records();
    for (std::size_t i = received; i < *reloaded; ++i) {
        if (records[i].message.rfind("Allowing sequence", 0) == 0) {
            ports.insert(records[i].message.substr(records[i].message.size() - 4));
        }
    }
    EXPECT_EQ(ports, (std::set<std::string>{"2222", "2223"})) << daemon->process().out();
}

// A reload makes the table anew; a number that opened the port before still does not, although
// the reload publishes it again (also when a new slot has begun since, within the tolerance).
TEST_F(DaemonTest, UsedNumberStaysRefusedAcrossAReload) {
    const std::string config_text = "ports:\n  2222:\n    psk: \"key\"\n    reject: true\n";
    start(config_text);
    const testing::Socket listener = testing::listen_on_loopback(2222);
    const std::uint32_t seq = SeqMac("key", 2222, 30).calc(epoch_now_s().value());
    ASSERT_EQ(testing::connect_with_isn(2222, seq).outcome, testing::ConnectOutcome::established);

    dir.write("config.yaml", config_text + "    tolerance: 11\n");
    signal_and_wait(SIGHUP, "Reloaded configuration");
    ASSERT_EQ(testing::used_number_timeout(2222), 52u) << testing::list_table();
    EXPECT_EQ(testing::connect_with_isn(2222, seq).outcome, testing::ConnectOutcome::refused);
}

TEST_F(DaemonTest, ReloadRemovesDepartedPortsByTheOldLeavePolicy) {
    for (const std::string leave : {"true", "false"}) {
        SCOPED_TRACE("leave_policy " + leave);
        start(ports_config({2001, 2002}, leave));
        dir.write("config.yaml", ports_config({2002, 2003}, leave));
        signal_and_wait(SIGHUP, "Reloaded configuration");

        if (leave == "true") {
            EXPECT_TRUE(closed(2001));
        } else {
            EXPECT_FALSE(port_status(2001));
            EXPECT_FALSE(testing::chain_rules("port_2001")) << testing::list_table();
        }
        EXPECT_TRUE(set_elements("valid_seq", 2001).empty()) << testing::list_table();
        EXPECT_TRUE(requires_knock(2002));
        EXPECT_TRUE(requires_knock(2003));
        const auto dispatched = testing::map_elements("dispatch");
        EXPECT_EQ(std::count(dispatched.begin(), dispatched.end(), testing::dispatch_element(2001)),
                  leave == "true" ? 1 : 0);
        EXPECT_EQ(std::count(dispatched.begin(), dispatched.end(), testing::dispatch_element(2003)),
                  1);

        daemon->process().signal(SIGTERM);
        EXPECT_EQ(daemon->process().wait(5s), 0);
        testing::run({"nft", "delete", "table", "inet", "halvoran"});
        daemon.reset();
    }
}

// A reload that cannot be applied has changed nothing: the daemon goes on with the running
// configuration and its table. Ending it would leave the port open to everybody. Here another
// process holds the log group that the new configuration names.
TEST_F(DaemonTest, AReloadThatFailsKeepsTheRunningConfigurationAndTable) {
    start(ports_config({2001}, ""));
    const auto holder = NflogSocket::open(7412);
    ASSERT_TRUE(holder);
    dir.write("config.yaml",
              ports_config({2001}, "") + "  2002:\n    audit: admitted\nnflog_group: 7412\n");

    const std::size_t received = daemon->records().size();
    const std::size_t continuing = signal_and_wait(SIGHUP, "Continuing with old config.");
    const auto messages = daemon->messages_from(received);
    ASSERT_EQ(messages.size(), 3u) << daemon->process().out();
    EXPECT_EQ(messages[0], "Received reload signal");
    EXPECT_EQ(messages[1].rfind("Failed to apply config: ", 0), 0u) << messages[1];
    // Still running: it publishes the next slot.
    EXPECT_TRUE(daemon->wait_for("Allowing sequence", 5s, continuing)) << daemon->process().out();
    EXPECT_FALSE(daemon->process().wait(0ms)) << "still running";
    EXPECT_TRUE(requires_knock(2001));
    EXPECT_FALSE(port_status(2002));
}

// Key rotation: dropping keys while their used numbers are live must not overflow the set of used
// numbers that the reload makes anew (here because the tolerance changes too), and the kept
// key's used number stays refused.
TEST_F(DaemonTest, RemovingKeysKeepsThePortClosedAndUsedNumbersRefused) {
    const auto config_of = [](int keys, int tolerance) {
        std::string text = "ports:\n  2222:\n    psk: [";
        for (int k = 0; k < keys; ++k)
            text += fmt::format("{}\"key-{}-of-the-tests\"", k ? ", " : "", k);
        return text +
               fmt::format("]\n    period: 6\n    tolerance: {}\n    reject: true\n", tolerance);
    };
    start(config_of(10, 0));
    const testing::Socket listener = testing::listen_on_loopback(2222);
    const auto key = [](int k) { return SeqMac(fmt::format("key-{}-of-the-tests", k), 2222, 6); };
    // Ten knocks and the reload in one slot, from the moment its numbers are published: used
    // numbers live six seconds.
    const std::uint64_t now = (epoch_now_s().value() / 6 + 1) * 6;
    ASSERT_TRUE(testing::eventually(
        [&] { return testing::holds("valid_seq", 2222, key(9).calc(now)); }, 8s))
        << "published";
    for (int k = 0; k < 10; ++k) {
        ASSERT_EQ(testing::connect_with_isn(2222, key(k).calc(now)).outcome,
                  testing::ConnectOutcome::established)
            << k;
    }
    dir.write("config.yaml", config_of(1, 1));
    signal_and_wait(SIGHUP, "Reloaded configuration");
    ASSERT_EQ(epoch_now_s().value() / 6, now / 6) << "the test was too slow for its slot";

    EXPECT_FALSE(daemon->process().wait(0ms)) << "still running";
    EXPECT_TRUE(requires_knock(2222, "reject"));
    EXPECT_EQ(testing::connect_with_isn(2222, key(0).calc(now)).outcome,
              testing::ConnectOutcome::refused);
    EXPECT_EQ(set_elements("invalidated_seq", 2222).size(), 10u) << testing::list_table();
}

TEST_F(DaemonTest, ExitSignalsCleanUp) {
    for (const int signal : {SIGTERM, SIGINT, SIGQUIT}) {
        for (const std::string leave : {"", "true"}) {
            SCOPED_TRACE(fmt::format("signal {} leave_policy '{}'", signal, leave));
            start(ports_config({2001, 2002}, leave));
            const std::size_t received = signal_and_wait(signal, "Received exit signal");
            EXPECT_EQ(daemon->process().wait(5s), 0);
            const auto messages = daemon->messages_from(received);
            EXPECT_EQ(messages,
                      (std::vector<std::string>{"Received exit signal", "Cleanup done, exiting"}));
            if (leave.empty()) {
                EXPECT_FALSE(testing::listed_table().exists);
            } else {
                EXPECT_TRUE(closed(2001));
                EXPECT_TRUE(closed(2002));
                testing::run({"nft", "delete", "table", "inet", "halvoran"});
            }
            daemon.reset();
        }
    }
}

TEST_F(DaemonTest, MissingConfigurationEndsBeforeTouchingNftables) {
    const std::string missing = dir.path() + "/missing.yaml";
    Daemon d(missing);
    EXPECT_EQ(d.process().wait(5s), 1);
    EXPECT_EQ(d.messages_from(0),
              (std::vector<std::string>{"halvoran for nftables starting",
                                        "Unable to load config: Unable to access config at '" +
                                            missing + "': No such file or directory (os error 2)",
                                        "Fatal error, exiting"}));
    EXPECT_FALSE(testing::listed_table().exists);
}

TEST_F(DaemonTest, RefusedFirstApplicationIsFatal) {
    config = dir.write("config.yaml", ports_config({2001}, ""));
    std::filesystem::permissions(config, std::filesystem::perms(0644));
    // Root without capabilities: every nft command fails.
    Daemon d(config, {"setpriv", "--bounding-set=-all", "--inh-caps=-all"});
    EXPECT_EQ(d.process().wait(10s), 1);
    const auto messages = d.messages_from(0);
    ASSERT_GE(messages.size(), 4u) << d.process().out();
    EXPECT_EQ(messages[1], "Config at '" + config +
                               "' has mode 0644: group or others can read or write its keys "
                               "(chmod 600)");
    // Watching the ruleset is the first thing that needs the privilege, and the message says
    // what is missing.
    EXPECT_EQ(messages[2].rfind("Unable to set up nftables: Unable to watch the ruleset", 0), 0u)
        << messages[2];
    EXPECT_TRUE(messages[2].ends_with("; the daemon must run as root")) << messages[2];
    EXPECT_EQ(messages[3], "Fatal error, exiting");
    EXPECT_FALSE(testing::listed_table().exists);
}

// Whatever another process does to weaken the table is undone at once, with one warning that
// says what was found and never shows a live number. Each case names what nft does, and a part
// of the warning.
TEST_F(DaemonTest, AnotherProcessWeakeningTheTableIsUndoneAtOnce) {
    start(std::string(two_keys_on_2222) + "    allow: [127.0.0.0/8, \"::1\"]\n");
    SKIP_WHERE_THE_TABLE_IS_OWNED();
    const testing::Socket listener = testing::listen_on_loopback(2222);
    const struct {
        std::string command;
        const char* finding;
    } cases[] = {
        {"flush ruleset", "table inet halvoran is missing"},
        {"delete table inet halvoran", "table inet halvoran is missing"},
        {"add table inet halvoran { flags dormant; }", "table inet halvoran differs"},
        {"flush chain inet halvoran port_2222", "chain port_2222 lacks rules"},
        {"insert rule inet halvoran port_2222 accept",
         "chain port_2222 holds a rule that does not belong: {\"expr\":[{\"accept\":null}]}"},
        {"flush chain inet halvoran input", "chain input does not hold its one rule alone"},
        {"delete element inet halvoran dispatch { 2222 }", "map dispatch holds other elements"},
        {"add element inet halvoran dispatch { 80 : accept }", "map dispatch holds other elements"},
        {"add chain inet halvoran foreign", "chain foreign does not belong"},
        {"flush set inet halvoran allow_ipv4_2222", "set allow_ipv4_2222 holds other elements"},
        {"flush chain inet halvoran port_2222; delete set inet halvoran allow_ipv4_2222; "
         "add set inet halvoran allow_ipv4_2222 { type ipv4_addr; }",
         "set allow_ipv4_2222 is declared otherwise"},
        {"add element inet halvoran valid_seq { 2222 . 12345 timeout 100s }",
         "set valid_seq holds 1 number that the daemon did not publish"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::size_t before = daemon->records().size();
        ASSERT_EQ(testing::run({"nft", c.command}).status, 0);
        const auto warned =
            daemon->wait_for("Another process changed the table (nft (pid ", 2500ms, before);
        ASSERT_TRUE(warned) << daemon->process().out();
        const testing::Record warning = daemon->records()[*warned];
        EXPECT_EQ(warning.level, "WARN");
        EXPECT_NE(warning.message.find(c.finding), std::string::npos) << warning.message;
        EXPECT_TRUE(requires_knock(2222)) << testing::list_table();
        EXPECT_EQ(testing::map_elements("dispatch"),
                  std::vector<nlohmann::json>{testing::dispatch_element(2222)});
        EXPECT_FALSE(testing::holds("valid_seq", 2222, 12345));
        EXPECT_FALSE(testing::chain_rules("foreign"));

        const std::uint64_t now = epoch_now_s().value();
        for (const char* key : {alpha_key, beta_key}) {
            const std::uint32_t live = SeqMac(key, 2222, 3).calc(now);
            EXPECT_EQ(warning.message.find(std::to_string(live)), std::string::npos);
        }
    }
    // A used number that another process takes out of the set of used numbers is put back. The
    // deleted table withheld the slot it was deleted in: knock in one whose numbers stand.
    const SeqMac alpha(alpha_key, 2222, 3);
    const std::uint32_t used = alpha.calc(testing::published_slot(alpha, 2222, 2));
    ASSERT_EQ(testing::connect_with_isn(2222, used).outcome, testing::ConnectOutcome::established);
    const std::size_t before = daemon->records().size();
    ASSERT_EQ(testing::run({"nft", fmt::format("delete element inet halvoran invalidated_seq "
                                               "{{ 2222 . {} }}",
                                               used)})
                  .status,
              0);
    const auto warned = daemon->wait_for("Another process changed the table", 2500ms, before);
    ASSERT_TRUE(warned) << daemon->process().out();
    EXPECT_NE(daemon->records()[*warned].message.find("set invalidated_seq lost 1 used number"),
              std::string::npos);
    EXPECT_EQ(testing::connect_with_isn(2222, used).outcome, testing::ConnectOutcome::no_answer);
    EXPECT_EQ(daemon->process().err(), "");
}

// --status reads the running table: counts per port, never a number, and whether a service
// listens on the port.
TEST_F(DaemonTest, StatusCountsLiveAndUsedNumbersPerPort) {
    const auto no_table = testing::run({HALVORAN_DAEMON_BIN, "--status"});
    EXPECT_EQ(no_table.status, 1);
    EXPECT_EQ(no_table.err,
              "No table inet halvoran in this network namespace, so no port is protected: is the "
              "daemon running? See systemctl status halvoran-nftables\n");
    start(std::string(two_keys_on_2222) +
          "  2223:\n    psk: \"reject-key-of-the-tests\"\n"
          "    reject: true\n    forward: true\n");
    const testing::Socket listener = testing::listen_on_loopback(2222);
    const std::uint32_t seq = SeqMac(alpha_key, 2222, 3).calc(epoch_now_s().value());
    ASSERT_EQ(testing::connect_with_isn(2222, seq).outcome, testing::ConnectOutcome::established);

    const auto status = testing::run({HALVORAN_DAEMON_BIN, "--status"});
    EXPECT_EQ(status.status, 0) << status.err;
    std::vector<std::string> lines;
    std::istringstream rows(status.out);
    for (std::string row; std::getline(rows, row);) lines.push_back(row);
    // Each port's row with what the daemon made of it and counts of it: the default budget,
    // which the ports share, and nothing per key, as they are not audited.
    const std::string budget = "       guess limit 30 a minute (blocked 900 s, trusted 86400 s)";
    const std::string counted = "       guesses: ";
    const std::string unaudited =
        "       no counts per key: the port is not audited, so the daemon sees none of its knocks";
    const std::vector<std::string> expected = {
        "port   policy  knock    forward listening  live  used admitted replayed  refused",
        "2222   drop    required no      yes          ", budget, counted, unaudited,
        // Nothing listens on 2223 in this network namespace, until a service does on IPv6.
        "2223   reject  required yes     no           ", budget, counted, unaudited,
        "No source is blocked by a guess limit.", "No source is over half a guess limit.",
        "Per key: connection attempts since the daemon started at ",
        "ports. The columns admitted, replayed and refused count SYNs since the table was made.",
        daemon->owns_table() ? "The table has an owner: no other process can change it."
                             : "The table has no owner: other processes can change it, and the "
                               "daemon restores it."};
    ASSERT_EQ(lines.size(), expected.size()) << status.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];
    }
    // A port with a guessing budget counts its SYNs, as an audited one does.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 32), "    1        1        0        0")
        << "one number used";
    EXPECT_EQ(status.out.find(std::to_string(seq)), std::string::npos);
    const testing::Listener service("::1", 2223, [](int) {});
    const auto listening = testing::run({HALVORAN_DAEMON_BIN, "--status"});
    EXPECT_NE(listening.out.find("\n2223   reject  required yes     yes   "), std::string::npos)
        << listening.out;
}

// A daemon that was killed leaves its table and its file of counts behind; --status does not show
// those counts as though somebody still kept them. The next daemon counts anew.
TEST_F(DaemonTest, StatusShowsNoCountsOfADaemonThatWasKilled) {
    start(std::string(two_keys_on_2222) + "    audit: admitted\n");
    daemon->process().signal(SIGKILL);
    ASSERT_TRUE(daemon->process().wait(5s));
    daemon.reset();
    const auto status = testing::run({HALVORAN_DAEMON_BIN, "--status"});
    EXPECT_EQ(status.status, 0) << status.err;
    // Only the daemon knows what the chain is.
    EXPECT_NE(status.out.find("\n2222   ?       ?        "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\nNo counts per key: no daemon runs in this network namespace"),
              std::string::npos)
        << status.out;
    EXPECT_EQ(status.out.find("key 1"), std::string::npos) << status.out;

    start(std::string(two_keys_on_2222) + "    audit: admitted\n");
    const auto counted = testing::run({HALVORAN_DAEMON_BIN, "--status"});
    EXPECT_NE(counted.out.find("\n2222   drop    required "), std::string::npos) << counted.out;
    EXPECT_NE(counted.out.find("\n       key 1 ("), std::string::npos) << counted.out;
    EXPECT_NE(counted.out.find("\nPer key: connection attempts since the daemon started at "),
              std::string::npos)
        << counted.out;
}

// A second daemon in the same network namespace would share the first one's table and delete
// it when it stops. One killed outright leaves nothing behind that keeps the next one out.
TEST_F(DaemonTest, OneDaemonPerNetworkNamespace) {
    start(two_keys_on_2222);
    Daemon second(config);
    EXPECT_EQ(second.process().wait(5s), 1);
    EXPECT_EQ(second.messages_from(0),
              (std::vector<std::string>{
                  "halvoran for nftables starting",
                  fmt::format("Another halvoran-nftables (pid {}) already protects this network "
                              "namespace",
                              daemon->process().pid()),
                  "Fatal error, exiting"}));
    EXPECT_FALSE(daemon->process().wait(0ms));
    EXPECT_TRUE(requires_knock(2222));

    daemon->process().signal(SIGKILL);
    ASSERT_TRUE(daemon->process().wait(5s));
    daemon.reset();
    start(two_keys_on_2222);
}

// An unprivileged user can neither take the guard first nor make a daemon start without it:
// a second daemon stays out.
TEST_F(DaemonTest, AnUnprivilegedUserCannotTakeTheGuard) {
    struct stat netns = {};
    ASSERT_EQ(stat("/proc/self/ns/net", &netns), 0);
    const std::string lock = fmt::format("/run/halvoran-nftables/net-{}.lock", netns.st_ino);
    const std::vector<std::string> nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                             "--clear-groups"};
    std::vector<std::string> take = nobody;
    take.insert(take.end(), {"flock", "--nonblock", lock, "sleep", "30"});
    testing::Process squatter(take);
    // What an abstract socket name guard would have lost to.
    std::vector<std::string> bind = nobody;
    bind.insert(bind.end(), {"socat", "ABSTRACT-LISTEN:halvoran-nftables,fork", "EXEC:true"});
    testing::Process name_squatter(bind);
    EXPECT_NE(squatter.wait(2s), 0) << "nobody may open the lock file";
    ASSERT_TRUE(testing::eventually([] { return abstract_socket_bound("halvoran-nftables"); }, 5s))
        << "socat holds the name before the daemon starts";

    start(two_keys_on_2222);
    for (const auto& record : daemon->records()) EXPECT_NE(record.level, "WARN") << record.message;
    Daemon second(config);
    EXPECT_EQ(second.process().wait(5s), 1);
    EXPECT_EQ(second.messages_from(0)[1],
              fmt::format("Another halvoran-nftables (pid {}) already protects this network "
                          "namespace",
                          daemon->process().pid()));
}

// Another table's bytes are none of the daemon's business: a comment that is not UTF-8 keeps it
// neither from starting nor from restoring its table.
TEST_F(DaemonTest, AForeignTableWithBytesThatAreNotUtf8ChangesNothing) {
    const std::string foreign = "add table inet other { comment \"caf\xE9\"; }";
    ASSERT_EQ(testing::run({"nft", "-f", "-"}, foreign).status, 0);
    start(two_keys_on_2222);
    ASSERT_TRUE(requires_knock(2222));

    const std::size_t before = daemon->records().size();
    // An owned table stays as it is; any other is restored.
    ASSERT_EQ(testing::run({"nft", "-f", "-"}, "flush ruleset\n" + foreign).status, 0);
    if (daemon->owns_table()) {
        EXPECT_FALSE(changed_before_next_publication(before)) << daemon->process().out();
    } else {
        EXPECT_TRUE(daemon->wait_for("Another process changed the table", 2500ms, before))
            << daemon->process().out();
    }
    EXPECT_TRUE(requires_knock(2222));
    for (const auto& record : daemon->records()) EXPECT_NE(record.level, "ERROR") << record.message;
}

// A foreign rule in the daemon's chain may hold any bytes too: it goes, and the warning is one
// line of valid UTF-8.
TEST_F(DaemonTest, AForeignRuleWithBytesThatAreNotUtf8IsRemoved) {
    start(two_keys_on_2222);
    SKIP_WHERE_THE_TABLE_IS_OWNED();
    const std::size_t before = daemon->records().size();
    ASSERT_EQ(testing::run({"nft", "-f", "-"},
                           "insert rule inet halvoran port_2222 accept comment \"caf\xE9\"")
                  .status,
              0);
    const auto warned = daemon->wait_for("Another process changed the table", 2500ms, before);
    ASSERT_TRUE(warned) << daemon->process().out();
    const std::string message = daemon->records()[*warned].message;
    EXPECT_NE(message.find("holds a rule that does not belong"), std::string::npos) << message;
    EXPECT_EQ(message.find('\xE9'), std::string::npos) << message;
    EXPECT_TRUE(requires_knock(2222));
}

// A process may give itself any name, line breaks and terminal escapes included: the warning that
// names it stays one line, and no forged line starts with a level of the daemon's log.
TEST_F(DaemonTest, AProcessNameCannotForgeALogLine) {
    start(two_keys_on_2222);
    SKIP_WHERE_THE_TABLE_IS_OWNED();
    const std::size_t before = daemon->records().size();
    // nft under a name of the test's choosing: the kernel names the process by it.
    const std::string forged = dir.path() + "/x\n0 ERROR \x1B[2J";
    std::filesystem::create_symlink("/usr/sbin/nft", forged);
    ASSERT_EQ(testing::run({forged, "insert rule inet halvoran port_2222 accept"}).status, 0);
    const auto warned = daemon->wait_for("Another process changed the table", 2500ms, before);
    ASSERT_TRUE(warned) << daemon->process().out();
    const std::string message = daemon->records()[*warned].message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_EQ(message.find('\x1B'), std::string::npos) << message;
    EXPECT_NE(message.find("x\\x0A0 ERROR \\x1B[2J"), std::string::npos) << message;
}

// Where nft and the kernel allow it, the table has an owner: other processes can neither flush it
// away nor change it, so nothing needs restoring; it stays, as it was, when the daemon is killed,
// and a new daemon takes it over with the numbers used so far.
TEST_F(DaemonTest, AnOwnedTableKeepsEverybodyElseOutAndOutlivesTheDaemon) {
    start(two_keys_on_2222);
    if (!daemon->owns_table()) GTEST_SKIP() << "nft or the kernel cannot give a table an owner";
    EXPECT_EQ(testing::table_flags(), (std::set<std::string>{"owner", "persist"}))
        << testing::list_table();
    const std::size_t before = daemon->records().size();
    EXPECT_EQ(testing::run({"nft", "flush ruleset"}).status, 0);
    for (const char* command : {"add rule inet halvoran port_2222 accept",
                                "delete table inet halvoran", "flush chain inet halvoran input",
                                "add element inet halvoran dispatch { 80 : accept }"}) {
        EXPECT_NE(testing::run({"nft", command}).status, 0) << command;
    }
    EXPECT_TRUE(requires_knock(2222));
    EXPECT_FALSE(changed_before_next_publication(before));

    // Killed with a used number: the ports stay closed and the number used.
    const testing::Socket listener = testing::listen_on_loopback(2222);
    // Room for the knock in its slot.
    const std::uint64_t now = testing::published_slot(SeqMac(alpha_key, 2222, 3), 2222, 1);
    const std::uint32_t used = SeqMac(alpha_key, 2222, 3).calc(now);
    ASSERT_EQ(testing::connect_with_isn(2222, used).outcome, testing::ConnectOutcome::established);
    daemon->process().signal(SIGKILL);
    ASSERT_TRUE(daemon->process().wait(5s));
    EXPECT_TRUE(requires_knock(2222));
    EXPECT_NE(testing::connect_with_isn(2222, used).outcome, testing::ConnectOutcome::established);

    daemon.reset();
    start(two_keys_on_2222);
    EXPECT_TRUE(daemon->owns_table());
    EXPECT_EQ(testing::table_flags(), (std::set<std::string>{"owner", "persist"}));
    if (epoch_now_s().value() / 3 == now / 3) {
        EXPECT_EQ(testing::connect_with_isn(2222, used).outcome, testing::ConnectOutcome::no_answer)
            << "still used";
    }
    const std::uint32_t fresh = SeqMac(beta_key, 2222, 3).calc(epoch_now_s().value());
    EXPECT_EQ(testing::connect_with_isn(2222, fresh).outcome, testing::ConnectOutcome::established);
}

// Somebody deleted the table just before the exit: what the exit would do is done, so it ends
// with success.
TEST_F(DaemonTest, AnExitRightAfterTheTableWasDeletedSucceeds) {
    start(ports_config({2001}, ""));
    SKIP_WHERE_THE_TABLE_IS_OWNED();
    wait_for_slot_phase(1, 100, 500);
    ASSERT_EQ(testing::run({"nft", "delete table inet halvoran"}).status, 0);
    const std::size_t received = signal_and_wait(SIGTERM, "Received exit signal");
    EXPECT_EQ(daemon->process().wait(5s), 0) << daemon->process().out();
    EXPECT_EQ(daemon->messages_from(received),
              (std::vector<std::string>{"Received exit signal", "Cleanup done, exiting"}));
    EXPECT_FALSE(testing::listed_table().exists);
}

// With leave_policy the ports stay closed after the exit, also when the table was deleted just
// before it.
TEST_F(DaemonTest, LeavePolicyClosesThePortsEvenWithoutTable) {
    start(ports_config({2001, 2002}, "true"));
    SKIP_WHERE_THE_TABLE_IS_OWNED();
    wait_for_slot_phase(1, 100, 500);
    ASSERT_EQ(testing::run({"nft", "delete table inet halvoran"}).status, 0);
    daemon->process().signal(SIGTERM);
    EXPECT_EQ(daemon->process().wait(5s), 0) << daemon->process().out();
    EXPECT_TRUE(closed(2001));
    EXPECT_TRUE(closed(2002));
    EXPECT_EQ(testing::map_elements("dispatch"),
              (std::vector<nlohmann::json>{testing::dispatch_element(2001),
                                           testing::dispatch_element(2002)}));
}

TEST_F(DaemonTest, SignalsWithinOneSecondAreActedOnOnce) {
    start(two_keys_on_2222);
    for (int i = 0; i < 3; ++i) daemon->process().signal(SIGHUP);
    const std::size_t first = signal_and_wait(SIGHUP, "Received reload signal");
    // The loop acts on a pending reload before it publishes: once it has published after the
    // reload, another reload would have shown.
    const auto reloaded = daemon->wait_for("No changes, not reapplying config", 5s, first);
    ASSERT_TRUE(reloaded);
    ASSERT_TRUE(daemon->wait_for("Allowing sequence", 5s, *reloaded)) << daemon->process().out();
    auto messages = daemon->messages_from(first);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Received reload signal"), 1);

    // Exit wins over a reload asked for in the same second.
    const std::size_t before = daemon->records().size();
    daemon->process().signal(SIGHUP);
    daemon->process().signal(SIGTERM);
    EXPECT_EQ(daemon->process().wait(5s), 0);
    EXPECT_EQ(daemon->messages_from(before),
              (std::vector<std::string>{"Received exit signal", "Cleanup done, exiting"}));
}

}  // namespace
}  // namespace halvoran
