/*
 * Runs the probe program as a child process and compares the capability sets it reports with what
 * each way of starting it should leave. The drop happens in the child, so the test process keeps
 * its own capabilities from one test to the next. setpriv prepares the starting sets where plain
 * root is not the case under test, and the fixture skips everything unless the tests run as root.
 */
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace halvoran {
namespace {

using testing::run;

// The Cap* lines of a /proc/<pid>/status text: CapInh, CapPrm, CapEff, CapBnd, CapAmb.
std::map<std::string, std::string> cap_lines(const std::string& text) {
    std::map<std::string, std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Cap", 0) != 0) continue;
        const auto colon = line.find(':');
        // The value starts at the first character after the colon that is no blank, as the kernel
        // puts a tab there.
        lines[line.substr(0, colon)] = line.substr(line.find_first_not_of(" \t", colon + 1));
    }
    return lines;
}

std::map<std::string, std::string> own_cap_lines() {
    std::ifstream status("/proc/self/status");
    return cap_lines(std::string(std::istreambuf_iterator<char>(status), {}));
}

class CapsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
    }
};

TEST_F(CapsTest, RootKeepsOnlyNetAdmin) {
    const auto before = own_cap_lines();
    const auto result = run({CAPS_PROBE_BIN});
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out.substr(0, 3), "ok\n");
    auto after = cap_lines(result.out);
    // The sets are printed in hexadecimal, and CAP_NET_ADMIN is capability 12: 1 << 12 is 0x1000.
    EXPECT_EQ(after["CapEff"], "0000000000001000");
    EXPECT_EQ(after["CapPrm"], "0000000000001000");
    EXPECT_EQ(after["CapInh"], "0000000000001000");
    // The child inherits the bounding and ambient sets, so this process's own values are the ones
    // to find unchanged. A missing line would throw from at() here, while after[] would give an
    // empty string.
    EXPECT_EQ(after["CapBnd"], before.at("CapBnd"));
    EXPECT_EQ(after["CapAmb"], before.at("CapAmb"));
}

TEST_F(CapsTest, OnlyNetAdminPermittedStaysSo) {
    // A program that root executes is permitted what the bounding set allows, so cutting that set
    // down to net_admin makes the probe start with this one capability.
    const auto result =
        run({"setpriv", "--inh-caps=-all", "--bounding-set=-all,+net_admin", CAPS_PROBE_BIN});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    auto after = cap_lines(result.out);
    EXPECT_EQ(after["CapEff"], "0000000000001000");
    EXPECT_EQ(after["CapPrm"], "0000000000001000");
}

TEST_F(CapsTest, PermittedWithoutNetAdminFailsAtFirstCapset) {
    // With net_admin out of the bounding set the probe starts without it, and a process cannot
    // give itself a capability that it is not permitted.
    const auto result = run({"setpriv", "--bounding-set=-net_admin", CAPS_PROBE_BIN});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out.substr(0, result.out.find('\n')),
              "error: capset failure: Operation not permitted (os error 1)");
    auto after = cap_lines(result.out);
    EXPECT_EQ(after["CapEff"], after["CapPrm"]) << "nothing was changed";
    // Sets that were empty from the start would be equal too, so this shows that there was
    // something to lose.
    EXPECT_NE(after["CapPrm"], "0000000000000000");
}

TEST_F(CapsTest, UnprivilegedUserSucceedsUnchanged) {
    // Executed as nobody, the probe starts with empty sets. Having nothing to drop has to count as
    // success, not as a failed capset.
    const auto result =
        run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", CAPS_PROBE_BIN});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    auto after = cap_lines(result.out);
    EXPECT_EQ(after["CapEff"], "0000000000000000");
    EXPECT_EQ(after["CapPrm"], "0000000000000000");
    EXPECT_EQ(after["CapInh"], "0000000000000000");
}

TEST_F(CapsTest, DroppingAllLeavesNoneButTheBoundingSet) {
    const auto before = own_cap_lines();
    // Three starts: full root, root with an ambient capability, and a user with none. The ambient
    // one has to be inheritable as well, or the kernel refuses to raise it.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{CAPS_PROBE_BIN, "--all"},
          {"setpriv", "--inh-caps=+net_admin", "--ambient-caps=+net_admin", CAPS_PROBE_BIN,
           "--all"},
          {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", CAPS_PROBE_BIN,
           "--all"}}) {
        const auto result = run(argv);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        auto after = cap_lines(result.out);
        for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) {
            EXPECT_EQ(after[set], "0000000000000000") << set << " after " << argv[0];
        }
        EXPECT_EQ(after["CapBnd"], before.at("CapBnd"));
    }
}

}  // namespace
}  // namespace halvoran
