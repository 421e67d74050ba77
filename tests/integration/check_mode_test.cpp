// The real daemon binary's configuration check: its output and status, the same messages as
// the daemon's, no privilege needed and nothing done to the ruleset.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fingerprint.h"
#include "tests/support/daemon.h"
#include "tests/support/listing.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace halvoran {
namespace {

using testing::run;

class CheckModeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HALVORAN_REQUIRE_NETNS();
        // Nothing here may reach the machine's own firewall: the namespace holds its loopback
        // and nothing else.
        const auto links = run({"ip", "-o", "link"});
        ASSERT_EQ(links.status, 0);
        ASSERT_EQ(std::count(links.out.begin(), links.out.end(), '\n'), 1) << links.out;
        ASSERT_NE(links.out.find(": lo: "), std::string::npos) << links.out;
    }

    testing::TempDir dir;
};

TEST_F(CheckModeTest, PrintsWarningsAndSettingsAndLeavesTheRulesetAlone) {
    // Mode 0644 so that an unprivileged user can read it, which is worth a warning.
    const std::string config = dir.write("config.yaml", R"(global:
  psk: "global-key-of-the-check"
  period: 60
ports:
  22: {}
  2222:
    psk: ["first-key-of-the-check", "short"]
    tolerance: 5
    reject: true
)");
    std::filesystem::permissions(config, std::filesystem::perms(0644));
    const std::string warnings = fmt::format(
        "warning: Config at '{}' has mode 0644: group or others can read or write its keys "
        "(chmod 600)\n"
        "warning: ports.2222.psk[1] is shorter than 16 bytes: use a long random key "
        "(halvoran-knock --genkey)\n",
        config);

    // As root, as an unprivileged user, with the long and the short option.
    const std::vector<std::vector<std::string>> commands = {
        {HALVORAN_DAEMON_BIN, "--check", "-c", config},
        {HALVORAN_DAEMON_BIN, "-t", "--config", config},
        {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", HALVORAN_DAEMON_BIN,
         "-t", "-c", config},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[1]);
        const auto result = run(command);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, warnings);
        const std::string ports_and_end =
            "\nleave_policy: false (a port the daemon lets go of "
            "is open to everybody)\nConfig at '" +
            config + "' is valid: 2 ports, 2 warnings\n";
        EXPECT_EQ(result.out.rfind(fmt::format("port 22: period 60 s, tolerance 10 s, policy "
                                               "drop, 1 key ({}), set size ",
                                               key_fingerprint("global-key-of-the-check")),
                                   0),
                  0u)
            << result.out;
        EXPECT_NE(result.out.find(fmt::format("\nport 2222: period 60 s, tolerance 5 s, policy "
                                              "reject, 2 keys ({}, {}), set size ",
                                              key_fingerprint("first-key-of-the-check"),
                                              key_fingerprint("short"))),
                  std::string::npos)
            << result.out;
        EXPECT_TRUE(result.out.ends_with(ports_and_end)) << result.out;
        EXPECT_EQ(result.out.find("-key-of-the-check"), std::string::npos);
    }
    // Nothing in the namespace's ruleset, not even an empty table.
    EXPECT_TRUE(testing::ruleset_is_empty());
}

TEST_F(CheckModeTest, RefusedFileGivesTheDaemonsMessageAndStatus1) {
    // With a misspelt setting, named in a warning before the error; the file's mode is worth
    // one too.
    const std::string invalid = dir.write("invalid.yaml", "ports:\n  22: {period: 0, pks: k}\n");
    const std::string fifo = dir.path() + "/fifo.yaml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Sets of billions of numbers, which the daemon once set out to fill.
    std::string keys;
    for (int i = 0; i < 9000; ++i) keys += fmt::format("      - \"key-{:04}-of-many-keys\"\n", i);
    const std::string too_large = dir.write(
        "too-large.yaml", "ports:\n  22:\n    period: 1\n    tolerance: 86400\n    psk:\n" + keys);
    for (const auto& path : {invalid, fifo, dir.path() + "/missing.yaml", too_large}) {
        SCOPED_TRACE(path);
        const auto check = run({HALVORAN_DAEMON_BIN, "--check", "-c", path});
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.out, "");
        if (path == invalid) {
            EXPECT_TRUE(check.err.starts_with(fmt::format(
                "warning: Config at '{}' has mode 0644: group or others can read or write its "
                "keys (chmod 600)\nwarning: ports.22.pks at line 2 column 19 names no setting "
                "and is ignored\nUnable to validate config at '{}': __all__: ",
                path, path)))
                << check.err;
        }

        // The daemon refuses the same file with the same warnings and the same error.
        testing::Daemon daemon(path);
        EXPECT_EQ(daemon.process().wait(std::chrono::seconds(5)), 1);
        const std::string load_error = "Unable to load config: ";
        std::string logged;
        for (const auto& record : daemon.records()) {
            if (record.level == "WARN") logged += "warning: " + record.message + "\n";
            if (record.level != "ERROR") continue;
            EXPECT_TRUE(record.message.starts_with(load_error)) << record.message;
            logged += record.message.substr(load_error.size()) + "\n";
            break;
        }
        EXPECT_EQ(logged, check.err) << daemon.process().out();
    }
}

}  // namespace
}  // namespace halvoran
