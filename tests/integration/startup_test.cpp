// Start-up of the real daemon binary: options, capability failure, first log line.
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace halvoran {
namespace {

using testing::run;

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override { HALVORAN_REQUIRE_NETNS(); }
};

TEST_F(StartupTest, VersionAndHelpGoToStdoutWithStatus0) {
    for (const char* flag : {"--version", "-V"}) {
        const auto result = run({HALVORAN_DAEMON_BIN, flag});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "halvoran-nftables 0.4.0\n");
        EXPECT_EQ(result.err, "");
    }
    const auto help = run({HALVORAN_DAEMON_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("/etc/halvoran-nftables/config.yaml"), std::string::npos);
    EXPECT_EQ(help.err, "");
}

TEST_F(StartupTest, UsageErrorsExitWith2) {
    for (const char* arg : {"-c", "--bogus", "extra"}) {
        const auto result = run({HALVORAN_DAEMON_BIN, arg});
        EXPECT_EQ(result.status, 2) << arg;
        EXPECT_EQ(result.out, "") << arg;
        EXPECT_NE(result.err, "") << arg;
    }
}

TEST_F(StartupTest, CapabilityFailureComesFirstEvenForHelp) {
    for (const char* arg : {"--help", "--version", "--debug"}) {
        const auto result = run({"setpriv", "--bounding-set=-net_admin", HALVORAN_DAEMON_BIN, arg});
        EXPECT_EQ(result.status, 1) << arg;
        EXPECT_EQ(result.out, "") << arg;
        EXPECT_EQ(result.err,
                  "Failed to drop caps, re-run as root?\n"
                  "Unable to drop capabilities: capset failure: Operation not permitted (os "
                  "error 1)\n")
            << arg;
    }
}

TEST_F(StartupTest, FirstLogLineAnnouncesTheStart) {
    const auto result = run({HALVORAN_DAEMON_BIN, "-c", "/nonexistent/config.yaml"});
    const std::string first = result.out.substr(0, result.out.find('\n'));
    EXPECT_TRUE(std::regex_match(
        first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)"
                          R"( INFO halvoran_nftables - halvoran for nftables starting)")))
        << result.out;
}

TEST_F(StartupTest, UnderTheJournalEveryRecordCarriesItsPriority) {
    // JOURNAL_STREAM names standard output, as systemd does, or another stream: then the output
    // stays as it is.
    const std::string record = R"(\S+ (INFO|ERROR) halvoran_nftables - .*\n)";
    struct Case {
        const char* stream;
        std::string lines;
    };
    const Case cases[] = {
        {"1", "<6>" + record + "<3>" + record + "<3>" + record},
        {"2", record + record + record},
    };
    for (const auto& c : cases) {
        const auto result =
            run({"sh", "-c",
                 fmt::format("export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/{}); "
                             "exec \"$0\" -c /nonexistent/config.yaml",
                             c.stream),
                 HALVORAN_DAEMON_BIN});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(std::regex_match(result.out, std::regex(c.lines))) << result.out;
    }
}

}  // namespace
}  // namespace halvoran
