// The real daemon reading its configuration at a reload: key files read again, a key file that
// others could read refused, and the warnings of a refused file logged before its error.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/mac.h"
#include "tests/support/daemon.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Port and period go both into the configuration that the daemon reads and into the SeqMac that
// published() computes with; if the two differed, no logged number would match.
constexpr std::uint16_t port = 2222;
constexpr std::uint64_t period = 3;

class ConfigReloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HALVORAN_REQUIRE_NETNS();
        // The daemon changes this namespace's ruleset, and no other: it holds its loopback and
        // nothing else.
        const auto links = testing::run({"ip", "-o", "link"});
        ASSERT_EQ(links.status, 0);
        // With -o, ip prints one line per link, so one newline means one interface; the next check
        // makes sure that it is the loopback.
        ASSERT_EQ(std::count(links.out.begin(), links.out.end(), '\n'), 1) << links.out;
        ASSERT_NE(links.out.find(": lo: "), std::string::npos) << links.out;

        // The key file comes first because the configuration names its path, and the daemon last
        // because it reads both as it starts.
        key_file = write_private("alice.key", "alice's first key of the tests\n");
        config = write_private("config.yaml", fmt::format("ports:\n  {}:\n    period: {}\n"
                                                          "    tolerance: 1\n    psk:\n"
                                                          "      - {{name: alice, psk_file: {}}}\n",
                                                          port, period, key_file));
        daemon.emplace(config);
        const auto setup = daemon->wait_for("Setup done, starting main loop", 10s);
        ASSERT_TRUE(setup) << daemon->process().out();
    }

    // Writing an existing name again replaces the file under the same path, which is how the tests
    // change what a reload finds. Mode 0600 matters: a key file with mode 0644 is refused, and one
    // more warning about the configuration's mode would upset the exact message list of the last
    // test.
    std::string write_private(const std::string& name, const std::string& text) {
        const std::string path = dir.write(name, text);
        fs::permissions(path, fs::perms(0600));
        return path;
    }

    // Sends SIGHUP and waits for `message`; the index of its record.
    std::size_t reload_and_wait(const std::string& message) {
        // Counted before the signal, so that an equal message from earlier cannot satisfy the
        // wait.
        const std::size_t before = daemon->records().size();
        daemon->process().signal(SIGHUP);
        const auto at = daemon->wait_for(message, 5s, before);
        EXPECT_TRUE(at) << message << "\n" << daemon->process().out();
        return at.value_or(before);
    }

    // Whether a number of `key` for a slot near now was published after the `after`-th record.
    bool published(const std::string& key, std::size_t after) {
        // Scans the records once, without waiting, so callers first wait for a message that shows
        // the numbers are out. Numbers depend on the key, so a match proves which key the daemon
        // used.
        const SeqMac mac(key, port, period);
        const std::uint64_t now = epoch_now_s().value();
        const auto records = daemon->records();
        for (std::size_t i = after; i < records.size(); ++i) {
            // One period to either side allows for a slot that ends between the daemon's logging
            // and this check: at 100 with period 3, the times tried are 97, 100 and 103.
            for (const std::uint64_t time : {now - period, now, now + period}) {
                if (records[i].message ==
                    fmt::format("Allowing sequence {} for port {}", mac.calc(time), port)) {
                    return true;
                }
            }
        }
        return false;
    }

    // Members are destroyed in reverse order, so the daemon goes before the directory that holds
    // its files.
    testing::TempDir dir;
    std::string key_file;
    std::string config;
    std::optional<testing::Daemon> daemon;
};

TEST_F(ConfigReloadTest, AChangedKeyFileIsReadAgainAndApplied) {
    ASSERT_TRUE(daemon->wait_for("Allowing sequence", 5s));
    EXPECT_TRUE(published("alice's first key of the tests", 0)) << daemon->process().out();

    // Only the key file's content changes; config.yaml stays the same, byte for byte.
    write_private("alice.key", "alice's second key of the tests\n");
    // Taken before the reload, not from the index it returns, so that numbers logged ahead of
    // "Reloaded configuration" count too.
    const std::size_t before = daemon->records().size();
    reload_and_wait("Reloaded configuration");
    EXPECT_TRUE(published("alice's second key of the tests", before)) << daemon->process().out();
}

TEST_F(ConfigReloadTest, AKeyFileThatOthersCanReadKeepsTheRunningConfiguration) {
    // The key itself stays the same, so the mode alone causes the refusal.
    fs::permissions(key_file, fs::perms(0644));
    const std::size_t failed = reload_and_wait("Failed to reload config: ");
    EXPECT_EQ(daemon->records()[failed].message,
              fmt::format("Failed to reload config: Unable to validate config at '{}': "
                          "ports.{}.psk[0]: Key file at '{}' has mode 0644: group or others can "
                          "read or write its key (chmod 600)",
                          config, port, key_file));
    EXPECT_TRUE(daemon->wait_for("No changes, not reapplying config", 5s, failed));
}

TEST_F(ConfigReloadTest, ARefusedFilesWarningsComeBeforeItsError) {
    // The misspelt setting is ignored, which leaves the port without a key: one file gives both a
    // warning and an error.
    write_private("config.yaml", fmt::format("ports:\n  {}: {{pks: \"{}\"}}\n", port,
                                             "a-key-under-a-misspelt-setting"));
    const std::size_t received = reload_and_wait("Received reload signal");
    // This is the last message expected below, so the copy taken next holds all three.
    ASSERT_TRUE(daemon->wait_for("Continuing with old config.", 5s, received));
    auto messages = daemon->messages_from(received + 1);
    // Drops whatever the running daemon logs afterwards; the minimum keeps resize from padding a
    // shorter list with empty strings.
    messages.resize(std::min<std::size_t>(messages.size(), 3));
    // Comparing whole lists checks order as well as text. Column 10 is the "p" of pks: two spaces,
    // "2222:", a space and the brace fill columns 1 to 9.
    EXPECT_EQ(
        messages,
        (std::vector<std::string>{
            fmt::format("ports.{}.pks at line 2 column 10 names no setting and is ignored", port),
            fmt::format("Failed to reload config: Unable to validate config at '{}': "
                        "__all__: Validation error: Missing psk for ports [{{\"ports\": "
                        "Array [Number({})]}}]\nport {} has no key: give it a psk under "
                        "ports.{}, or give global a psk for every port without its own",
                        config, port, port, port),
            "Continuing with old config."}));
}

}  // namespace
}  // namespace halvoran
