// The real daemon's metrics file, as node_exporter's textfile collector would read it: every
// reading whole and in Prometheus' text format (the parser of python3-prometheus-client says
// so), with the knocks that the audit records counted.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/mac.h"
#include "tests/support/daemon.h"
#include "tests/support/isn_connect.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/tcp.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;
using testing::ConnectOutcome;

// Drives one daemon process through a whole life and checks its metrics file at each stage. A
// single test starts the daemon on a temporary configuration, makes one admitted and one refused
// connection, and waits until the file shows them. It then checks the parsed values, a restore of
// the table, a move of the file by reload and its removal at exit. The stages share the daemon and
// its counters, so their order matters: later checks rely on the knocks made at the start.
constexpr const char* alice_key = "alice-key-of-the-metrics-test";
constexpr const char* reader = HALVORAN_SOURCE_DIR "/tests/support/read_metrics.py";

// A file that can't be opened gives an empty string, not an error, so a polling caller can start
// before the daemon has first written it.
std::string contents(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

class DaemonMetricsTest : public ::testing::Test {
  protected:
    void SetUp() override { HALVORAN_REQUIRE_NETNS(); }

    testing::TempDir dir;
};

TEST_F(DaemonMetricsTest, TheDaemonKeepsAWholeFileOfItsMetrics) {
    const std::string folder = dir.path() + "/node-exporter";
    std::filesystem::create_directory(folder);
    const std::string metrics = folder + "/halvoran-nftables.prom";
    // Only the last line varies, so the later reload changes the metrics path and nothing else.
    // Doubled braces are fmt's escape for a literal brace. The second key has no name, and its
    // metrics carry its place in the list, "2", as their label.
    const auto configuration = [&](const std::string& metrics_file) {
        return fmt::format(
            "ports:\n  2222:\n    psk:\n"
            "      - {{name: alice, psk: \"{}\", not_after: 2099-12-31}}\n"
            "      - \"second-key-of-the-metrics-test\"\n"
            "    period: 5\n    tolerance: 1\n    reject: true\n    audit: all\n"
            "metrics_file: {}\n",
            alice_key, metrics_file);
    };
    const std::string config = dir.write("config.yaml", configuration(metrics));
    chmod(config.c_str(), 0600);
    // An admitted knock needs something listening behind the port to reach established.
    const testing::Listener service("127.0.0.1", 2222, [](int) {});
    testing::Daemon daemon(config);
    ASSERT_TRUE(daemon.wait_for("Setup done, starting main loop", 10s)) << daemon.process().out();
    // Key, port and period must equal those in the configuration, or the number computed here
    // would not be one the daemon admits.
    const std::uint64_t now = testing::published_slot(SeqMac(alice_key, 2222, 5), 2222, 2);
    ASSERT_EQ(testing::connect_with_isn(2222, SeqMac(alice_key, 2222, 5).calc(now)).outcome,
              ConnectOutcome::established);
    // An arbitrary number that belongs to no key, so the refusal is counted under an empty key
    // label.
    ASSERT_EQ(testing::connect_with_isn(2222, 7919).outcome, ConnectOutcome::refused);
    // Written every ten seconds: the knocks are in within that, and a refusal's record 1.5 s
    // after its SYN.
    const std::string refused =
        "halvoran_knocks_total{port=\"2222\",key=\"\",result=\"refused\"} 1\n";
    ASSERT_TRUE(testing::eventually(
        [&] { return contents(metrics).find(refused) != std::string::npos; }, 15s))
        << contents(metrics) << daemon.process().out();

    const auto read = testing::run({HALVORAN_PYTHON3, reader, metrics});
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    // The script prints labels sorted by name and values as floats, unlike the daemon's raw text,
    // so `refused` can't be reused here. 4102444799 is 2099-12-31 23:59:59 UTC: the key's last day
    // counts in full.
    for (const std::string& line : {
             std::string(
                 "halvoran_knocks_total{key=\"alice\",port=\"2222\",result=\"admitted\"} 1.0\n"),
             std::string(
                 "halvoran_knocks_total{key=\"alice\",port=\"2222\",result=\"refused\"} 0.0\n"),
             std::string(
                 "halvoran_knocks_total{key=\"2\",port=\"2222\",result=\"admitted\"} 0.0\n"),
             std::string("halvoran_knocks_total{key=\"\",port=\"2222\",result=\"refused\"} 1.0\n"),
             std::string("halvoran_table_restores_total{} 0.0\n"),
             std::string("halvoran_clock_steps_total{} 0.0\n"),
             std::string("halvoran_key_not_after_timestamp_seconds{key=\"alice\",port=\"2222\"} "
                         "4102444799.0\n"),
         }) {
        EXPECT_NE(read.out.find(line), std::string::npos) << line << read.out;
    }
    // The leading newline ties the match to the start of a line; the number follows directly, and
    // stod stops at the line's end.
    const std::string last_admitted =
        "\nhalvoran_key_last_admitted_timestamp_seconds{key=\"alice\",port=\"2222\"} ";
    const auto at = read.out.find(last_admitted);
    ASSERT_NE(at, std::string::npos) << read.out;
    const double admitted_at = std::stod(read.out.substr(at + last_admitted.size()));
    EXPECT_GE(admitted_at, static_cast<double>(now));
    EXPECT_LE(admitted_at, static_cast<double>(now + 2));
    EXPECT_NE(read.out.find("\nhalvoran_publish_lag_seconds{} "), std::string::npos) << read.out;
    struct stat status = {};
    ASSERT_EQ(stat(metrics.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u) << "node_exporter's user reads it";

    // A restore counts, where another process may change the table at all.
    const bool owned = daemon.owns_table();
    // Where the daemon owns the table this step is skipped, and the restore count below must stay
    // 0 instead of 1.
    if (!owned) {
        ASSERT_EQ(testing::run({"nft", "insert rule inet halvoran port_2222 accept"}).status, 0);
        ASSERT_TRUE(daemon.wait_for("Another process changed the table", 5s))
            << daemon.process().out();
    }

    // Whoever reads while the daemon writes the file anew reads a whole one.
    const auto watched = testing::run(
        {HALVORAN_PYTHON3, reader, "--watch", metrics, "halvoran_knocks", "halvoran_table_restores",
         "halvoran_clock_steps", "halvoran_publish_lag_seconds",
         "halvoran_key_last_admitted_timestamp_seconds", "halvoran_key_not_after_timestamp_seconds",
         "--rewrites", "1", "--within", "30"});
    EXPECT_EQ(watched.status, 0) << watched.out << watched.err;
    EXPECT_NE(
        contents(metrics).find(fmt::format("\nhalvoran_table_restores_total {}\n", owned ? 0 : 1)),
        std::string::npos)
        << contents(metrics);
    // The exact listing also shows that rewriting leaves no temporary file beside the metrics.
    EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(folder), {}),
              std::vector<std::filesystem::path>{metrics});

    // A reload that names another file moves the metrics there at once.
    const std::string moved = folder + "/moved.prom";
    dir.write("config.yaml", configuration(moved));
    daemon.process().signal(SIGHUP);
    ASSERT_TRUE(daemon.wait_for("Reloaded configuration", 5s)) << daemon.process().out();
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(moved); }, 5s));
    // Checked without waiting, so the old file must be gone by the time the new one is seen.
    EXPECT_FALSE(std::filesystem::exists(metrics));
    EXPECT_NE(contents(moved).find(refused), std::string::npos) << "the counts go on";

    // Its counts end with the daemon.
    daemon.process().signal(SIGTERM);
    ASSERT_EQ(daemon.process().wait(5s), 0) << daemon.process().out();
    EXPECT_FALSE(std::filesystem::exists(moved));
}

}  // namespace
}  // namespace halvoran
