// The metrics file: Prometheus' text format, read back by the parser of python3-prometheus-client,
// and replaced whole, at most every ten seconds.
#include "daemon/main/metrics_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/config/mapping.h"
#include "tests/support/captured_log.h"
#include "tests/support/daemon.h"
#include "tests/support/process.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;

// Port 22 audited with all, 2222 with admitted; the keys of 22 and 443 have dates; 443 has no
// guessing budget.
Config config() {
    auto parsed = parse_config(
        "ports:\n"
        "  22:\n"
        "    psk:\n"
        "      - {name: alice, psk: \"alice-key-of-the-metrics\", not_after: 2027-01-31}\n"
        "      - \"second-key-of-the-metrics\"\n"
        "    audit: all\n"
        "  2222:\n"
        "    psk: [{name: bob, psk: \"bob-key-of-the-metrics\", not_before: 2026-01-01}]\n"
        "    audit: admitted\n"
        "  443:\n"
        "    psk: [{name: carol, psk: \"carol-key-of-the-metrics\", not_after: 2027-01-31}]\n"
        "    guess_limit: off\n");
    EXPECT_TRUE(parsed) << parsed.error().message;
    return parsed ? *parsed : Config{};
}

Knocks knocks() {
    return {{22,
             {Audit::All,
              {{{"alice", "776fe058"}, {3, 1, 1797415205}}, {{"2", "99aa00ff"}, {}}},
              {0, 4, std::nullopt}}},
            {2222, {Audit::Admitted, {{{"bob", "1a2b3c4d"}, {1, 0, 1797415000}}}, {}}}};
}

// What the parser makes of `text`: a line per family and per sample.
std::string parsed(const std::string& text) {
    const testing::TempDir dir;
    const auto result =
        testing::run({HALVORAN_PYTHON3, HALVORAN_SOURCE_DIR "/tests/support/read_metrics.py",
                      dir.write("halvoran.prom", text)});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return result.out;
}

TEST(MetricsTest, EveryMetricWithHelpAndType) {
    DaemonActivity activity{2, 1, 0.004, 3};
    activity.counters = {{"replayed_22", {2, 120}},
                         {"refused_22", {10, 600}},
                         {"blocked_22", {7, 420}},
                         {"blocks_22", {1, 60}}};
    const std::string text = metrics_text(knocks(), config(), activity);
    EXPECT_EQ(
        text,
        "# HELP halvoran_knocks_total Connection attempts to an audited port since the daemon "
        "started, as its audit records count them (retransmissions included), by the key whose "
        "number they carried (\"\" for none) and result; refused ones only on ports with audit "
        "all.\n"
        "# TYPE halvoran_knocks_total counter\n"
        "halvoran_knocks_total{port=\"22\",key=\"alice\",result=\"admitted\"} 3\n"
        "halvoran_knocks_total{port=\"22\",key=\"alice\",result=\"refused\"} 1\n"
        "halvoran_knocks_total{port=\"22\",key=\"2\",result=\"admitted\"} 0\n"
        "halvoran_knocks_total{port=\"22\",key=\"2\",result=\"refused\"} 0\n"
        "halvoran_knocks_total{port=\"22\",key=\"\",result=\"admitted\"} 0\n"
        "halvoran_knocks_total{port=\"22\",key=\"\",result=\"refused\"} 4\n"
        "halvoran_knocks_total{port=\"2222\",key=\"bob\",result=\"admitted\"} 1\n"
        "# HELP halvoran_table_restores_total Restores of the daemon's table after another "
        "process changed it.\n"
        "# TYPE halvoran_table_restores_total counter\n"
        "halvoran_table_restores_total 2\n"
        "# HELP halvoran_clock_steps_total Steps of the wall clock that the daemon noticed.\n"
        "# TYPE halvoran_clock_steps_total counter\n"
        "halvoran_clock_steps_total 1\n"
        "# HELP halvoran_publish_lag_seconds Seconds from the start of a time slot until its "
        "numbers were in the kernel, the last time that numbers were published.\n"
        "# TYPE halvoran_publish_lag_seconds gauge\n"
        "halvoran_publish_lag_seconds 0.004\n"
        "# HELP halvoran_key_last_admitted_timestamp_seconds When an audited port last admitted "
        "a connection with the key, in Unix seconds.\n"
        "# TYPE halvoran_key_last_admitted_timestamp_seconds gauge\n"
        "halvoran_key_last_admitted_timestamp_seconds{port=\"22\",key=\"alice\"} 1797415205\n"
        "halvoran_key_last_admitted_timestamp_seconds{port=\"2222\",key=\"bob\"} 1797415000\n"
        "# HELP halvoran_key_not_after_timestamp_seconds The key's not_after: no slot that "
        "starts later opens the port with it, in Unix seconds.\n"
        "# TYPE halvoran_key_not_after_timestamp_seconds gauge\n"
        "halvoran_key_not_after_timestamp_seconds{port=\"22\",key=\"alice\"} 1801439999\n"
        "halvoran_key_not_after_timestamp_seconds{port=\"443\",key=\"carol\"} 1801439999\n"
        "# HELP halvoran_guess_blocked_sources Sources (IPv4 addresses, IPv6 /64s) that the "
        "guessing budgets block now.\n"
        "# TYPE halvoran_guess_blocked_sources gauge\n"
        "halvoran_guess_blocked_sources 3\n"
        "# HELP halvoran_guess_wrong_syns_total SYNs with a wrong or used number to a port with a "
        "guessing budget, from any source.\n"
        "# TYPE halvoran_guess_wrong_syns_total counter\n"
        "halvoran_guess_wrong_syns_total{port=\"22\"} 12\n"
        "halvoran_guess_wrong_syns_total{port=\"2222\"} 0\n"
        "# HELP halvoran_guess_blocked_syns_total Packets refused because their source is blocked "
        "for going over its guessing budget, by budget (named after its lowest port).\n"
        "# TYPE halvoran_guess_blocked_syns_total counter\n"
        "halvoran_guess_blocked_syns_total{budget=\"22\"} 7\n"
        "# HELP halvoran_guess_blocks_total Sources blocked for going over their guessing budget, "
        "by budget (named after its lowest port).\n"
        "# TYPE halvoran_guess_blocks_total counter\n"
        "halvoran_guess_blocks_total{budget=\"22\"} 1\n"
        "# HELP halvoran_guess_untracked_syns_total SYNs refused before their number was looked at "
        "because the guessing budget had no room to count their source (a flood from very many "
        "sources), by budget (named after its lowest port).\n"
        "# TYPE halvoran_guess_untracked_syns_total counter\n"
        "halvoran_guess_untracked_syns_total{budget=\"22\"} 0\n");
    // Before the first pass that published numbers, the lag has no value.
    EXPECT_EQ(metrics_text({}, Config{}, {}).find("\nhalvoran_publish_lag_seconds "),
              std::string::npos);
}

// The parser reads every family, and a key's name whatever its characters.
TEST(MetricsTest, ThePrometheusParserReadsThemAsWritten) {
    Knocks odd = knocks();
    odd[22].keys[0].key.name = "a \"quoted\" back\\slash\nand caf\xc3\xa9";
    const std::string families = parsed(metrics_text(odd, config(), {0, 0, 0.25}));
    for (const char* line : {
             "halvoran_knocks_total{key=\"a \\\"quoted\\\" back\\\\slash\\nand caf\xc3\xa9\","
             "port=\"22\",result=\"refused\"} 1.0\n",
             "halvoran_knocks_total{key=\"\",port=\"22\",result=\"refused\"} 4.0\n",
             "# halvoran_knocks counter Connection attempts",
             "# halvoran_table_restores counter ",
             "# halvoran_clock_steps counter ",
             "halvoran_publish_lag_seconds{} 0.25\n",
             "# halvoran_key_last_admitted_timestamp_seconds gauge ",
             "halvoran_key_not_after_timestamp_seconds{key=\"carol\",port=\"443\"} 1801439999.0\n",
         }) {
        EXPECT_NE(families.find(line), std::string::npos) << line << "\n" << families;
    }
}

class MetricsFileTest : public testing::CapturedLog {
  protected:
    void SetUp() override { capture(spdlog::level::info); }

    static std::string contents(const std::string& path) {
        std::ostringstream text;
        text << std::ifstream(path).rdbuf();
        return text.str();
    }
    static ino_t inode(const std::string& path) {
        struct stat status = {};
        return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
    }

    testing::TempDir dir;
};

// A new file renamed over the old one, so that a reader finds one whole; at most every ten
// seconds; readable by node_exporter's user; gone with the daemon.
TEST_F(MetricsFileTest, ReplacedWholeAtMostEveryTenSeconds) {
    const std::string path = dir.path() + "/halvoran.prom";
    const Config configured = config();
    const auto t0 = std::chrono::steady_clock::time_point(1h);
    {
        MetricsFile file(path);
        file.update(t0, knocks(), configured, {0, 0, 0.004});
        EXPECT_EQ(contents(path), metrics_text(knocks(), configured, {0, 0, 0.004}));
        struct stat status = {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644u);
        const ino_t first = inode(path);

        file.update(t0 + 9s, knocks(), configured, {1, 0, 0.004});
        EXPECT_EQ(inode(path), first);
        EXPECT_EQ(contents(path), metrics_text(knocks(), configured, {0, 0, 0.004}));
        file.update(t0 + 10s, knocks(), configured, {1, 0, 0.004});
        EXPECT_NE(inode(path), first);
        EXPECT_EQ(contents(path), metrics_text(knocks(), configured, {1, 0, 0.004}));
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            names.push_back(entry.path().filename());
        }
        EXPECT_EQ(names, std::vector<std::string>{"halvoran.prom"}) << "no file left half-done";
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(log(), "");
}

// A folder that is not there costs one warning until a write succeeds again.
TEST_F(MetricsFileTest, AFailureIsLoggedOnceUntilAWriteSucceeds) {
    const std::string folder = dir.path() + "/node-exporter";
    const auto t0 = std::chrono::steady_clock::time_point(1h);
    MetricsFile file(folder + "/halvoran.prom");
    file.update(t0, {}, Config{}, {});
    file.update(t0 + 10s, {}, Config{}, {});
    std::filesystem::create_directory(folder);
    file.update(t0 + 20s, {}, Config{}, {});
    EXPECT_TRUE(std::filesystem::exists(folder + "/halvoran.prom"));
    std::filesystem::remove_all(folder);
    file.update(t0 + 30s, {}, Config{}, {});
    EXPECT_EQ(times_logged(fmt::format(" WARN halvoran_nftables - Unable to write the metrics "
                                       "(open {}/halvoran.prom.new): No such file or directory",
                                       folder)),
              2u)
        << log();
}

// The path is the configuration's text: a line break in it must not start a line of its own.
TEST_F(MetricsFileTest, TheWarningShowsThePathEscaped) {
    const std::string folder = dir.path() + "/node\nexporter\x1B[0m";
    MetricsFile file(folder + "/halvoran.prom");
    file.update(std::chrono::steady_clock::time_point(1h), {}, Config{}, {});
    EXPECT_EQ(times_logged(fmt::format(" WARN halvoran_nftables - Unable to write the metrics "
                                       "(open {}/node\\x0Aexporter\\x1B[0m/halvoran.prom.new): No "
                                       "such file or directory (os error 2)\n",
                                       dir.path())),
              1u)
        << log();
}

}  // namespace
}  // namespace halvoran
