// The real daemon binary's --explain: which key and slot a number belongs to, from the
// configuration alone, with no privilege and nothing done to the ruleset.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fingerprint.h"
#include "common/mac.h"
#include "tests/support/daemon.h"
#include "tests/support/listing.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace halvoran {
namespace {

using testing::run;

// The order of the two keys matters: SetUp lists them this way in the psk list, and the expected
// answers call them key 1 of 2 and key 2 of 2.
constexpr const char* first_key = "first-key-of-the-explanation";
constexpr const char* second_key = "second-key-of-the-explanation";
constexpr std::uint64_t period = 60;
constexpr std::uint64_t at = 1'700'000'065;  // 25 s into the slot that starts at 1700000040

// The configuration written here and number_of() share the same keys, port 22 and period, so the
// tests can work out for themselves which numbers the daemon has to recognise.
class ExplainModeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HALVORAN_REQUIRE_NETNS();
        // Local time one hour east of UTC, with no tz database needed; the child inherits it.
        setenv("TZ", "<+01>-1", 1);
        // Port 23 has an empty key list and port 2222 is left out, which gives the two cases that
        // fail on the configuration. The doubled braces are fmt's escape for literal ones.
        config_ = dir_.write("config.yaml", fmt::format("ports:\n  22:\n    psk: [\"{}\", \"{}\"]\n"
                                                        "    period: {}\n  23: {{psk: []}}\n",
                                                        first_key, second_key, period));
    }
    // The environment belongs to the whole process, so TZ would otherwise stay set for later
    // tests.
    void TearDown() override { unsetenv("TZ"); }

    // Builds the command without running it. setpriv gives up root first, so nobody must be able
    // to read config_. The arguments go last, in the caller's order.
    std::vector<std::string> explain(const std::vector<std::string>& args) const {
        std::vector<std::string> command = {
            "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", HALVORAN_DAEMON_BIN,
            "-c",      config_};
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }

    testing::TempDir dir_;
    std::string config_;
};

// The port is fixed at 22, so a case that uses one of these numbers has to ask about port 22.
std::uint32_t number_of(const char* key, std::uint64_t time) {
    return SeqMac(key, 22, period).calc(time);
}

TEST_F(ExplainModeTest, AnswersFromTheConfigurationAloneWithTheStatusItPromises) {
    const std::uint32_t previous = number_of(second_key, at - period);
    std::set<std::uint32_t> within_an_hour;
    // Goes one slot further than the hour on each side, 3660 s, as `at` lies inside a slot and not
    // on its edge. The arithmetic is signed because `slot` starts below zero.
    for (std::int64_t slot = -61; slot <= 61; ++slot) {
        const auto time = static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + slot * 60);
        for (const char* key : {first_key, second_key}) within_an_hour.insert(number_of(key, time));
    }
    // The search ends: 123 slots of two keys give at most 246 numbers, so one from 1 to 247 is
    // free.
    std::uint32_t stranger = 1;
    while (within_an_hour.contains(stranger)) ++stranger;
    // A number that matches no key is still an answer, on standard output but with status 1; a
    // port that cannot be explained leaves standard output empty and writes to standard error.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string at_text = std::to_string(at);
    // In the first case the slot starts at 1699999980, 85 s before 1700000065. It ends at
    // 1700000040 and its number is valid for 10 s more, until 1700000050, which is 15 s before the
    // time asked about.
    const Case cases[] = {
        {"the previous slot's number",
         {"--explain", "22", std::to_string(previous), "--at", at_text},
         0,
         fmt::format("port 22, number {}: key 2 of 2 ({})\n"
                     "slot: from 2023-11-14 23:13:00 +0100 (1699999980) for 60 s; its number is "
                     "valid until 2023-11-14 23:14:10 +0100 (1700000050)\n"
                     "at 2023-11-14 23:14:25 +0100 (1700000065): the previous slot, which began "
                     "85 s earlier; its number had expired 15 s earlier\n",
                     previous, key_fingerprint(second_key)),
         ""},
        {"no key's number",
         {"--at", at_text, "--explain", "22", std::to_string(stranger)},
         1,
         fmt::format("port 22, number {}: no key's number within an hour of 2023-11-14 23:14:25 "
                     "+0100 (1700000065): a wrong key or port, a scan, or a clock more than an "
                     "hour off\n",
                     stranger),
         ""},
        {"a port not in the configuration",
         {"--explain", "2222", "1"},
         1,
         "",
         "port 2222 is not in the configuration\n"},
        {"a port without keys",
         {"--explain", "23", "1"},
         1,
         "",
         "port 23 has no key (psk: []): no number opens it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = run(explain(c.args));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }

    // Without --at, the time is now.
    const std::uint32_t current = number_of(first_key, epoch_now_s().value());
    // A slot may end between computing the number and the daemon's reading of the clock. The
    // number then belongs to the previous slot, which is still explained with status 0.
    const auto now = run(explain({"--explain", "22", std::to_string(current)}));
    EXPECT_EQ(now.status, 0) << now.err;
    // rfind from position 0 tests for a prefix. The rest of the answer holds times that depend on
    // when the test runs.
    EXPECT_EQ(now.out.rfind(fmt::format("port 22, number {}: key 1 of 2 ", current), 0), 0u)
        << now.out;

    // Nothing in the namespace's ruleset, not even an empty table.
    EXPECT_TRUE(testing::ruleset_is_empty());
}

TEST_F(ExplainModeTest, ABadFileOrCommandLineIsRefused) {
    const std::string invalid = dir_.write("invalid.yaml", "ports:\n  22: {period: 0}\n");
    // Of mode 0600, so that the check has no warning to print before its error.
    std::filesystem::permissions(invalid, std::filesystem::perms(0600));
    // Run without setpriv, unlike explain(), since nobody could not read a file of mode 0600. Its
    // error is the expected text below, so the wording is not repeated here.
    const auto check = run({HALVORAN_DAEMON_BIN, "--check", "-c", invalid});
    const auto bad_file = run({HALVORAN_DAEMON_BIN, "-c", invalid, "--explain", "22", "1"});
    EXPECT_EQ(bad_file.status, 1);
    EXPECT_EQ(bad_file.out, "");
    EXPECT_EQ(bad_file.err, check.err);  // the check's message

    // A missing number, one that is not numeric, and a second mode beside --explain. The
    // configuration is valid here, so the refusal comes from the command line, with status 2 where
    // a bad file gives 1.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--explain", "22"}, {"--explain", "22", "x"}, {"--explain", "22", "1", "--check"}}) {
        const auto usage = run(explain(args));
        EXPECT_EQ(usage.status, 2) << usage.err;
        EXPECT_EQ(usage.out, "");
    }
}

}  // namespace
}  // namespace halvoran
