// The order and exact texts of a port's commands, against a recording stand-in for
// libnftables.
#include "daemon/nftables/port_chain.h"

#include <gmock/gmock.h>

#include "tests/support/captured_log.h"
#include "tests/unit/recording_channel.h"

namespace halvoran {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* close_22_drop =
    "\n            flush chain inet halvoran port_22;\n            add rule inet halvoran "
    "port_22 drop;\n        ";
constexpr const char* rules_22_reject =
    "\n        flush chain inet halvoran port_22;\n        add rule inet halvoran port_22 ct "
    "state established accept;\n        add rule inet halvoran port_22 tcp sequence "
    "@invalidated_seq_22 reject;\n        add rule inet halvoran port_22 tcp sequence "
    "@valid_seq_22 add @invalidated_seq_22 { tcp sequence } accept;\n        add rule inet "
    "halvoran port_22 reject;\n    ";
constexpr const char* close_22_reject =
    "\n            flush chain inet halvoran port_22;\n            add rule inet halvoran "
    "port_22 reject;\n        ";

constexpr const char* list_valid = "list set inet halvoran valid_seq_22";
constexpr const char* list_invalidated = "list set inet halvoran invalidated_seq_22";
constexpr const char* list_input = "list chain inet halvoran input";
constexpr const char* add_input =
    "add chain inet halvoran input { type filter hook input priority filter + 20; policy "
    "accept; }";

std::string set_listing(const std::string& name, std::uint64_t size, std::uint64_t timeout) {
    return fmt::format(
        "table inet halvoran {{\n\tset {} {{\n\t\ttypeof tcp sequence\n\t\tsize {}\n\t\ttimeout "
        "{}s\n\t\tgc-interval {}s\n\t}}\n}}\n",
        name, size, timeout, 2 * timeout);
}

std::string input_listing(const std::string& rules) {
    return "table inet halvoran {\n\tchain input { # handle 1\n\t\ttype filter hook input "
           "priority filter + 20; policy accept;\n" +
           rules + "\t}\n}\n";
}

class PortChainTest : public testing::CapturedLog {
  protected:
    void SetUp() override { capture(spdlog::level::info); }

    // A ruleset where port 22 is set up with sets of `size` elements and a 30 s timeout.
    void port_22_exists(std::uint64_t size) {
        nft.reply(list_valid, set_listing("valid_seq_22", size, 30));
        nft.reply(list_invalidated, set_listing("invalidated_seq_22", size, 30));
        nft.reply(list_input, input_listing("\t\ttcp dport 22 jump port_22 # handle 4\n"));
    }

    testing::RecordingChannel nft;
};

TEST_F(PortChainTest, EmptyRulesetGetsEverythingInOrder) {
    const auto missing = testing::nft_error("Error: No such file or directory\n");
    nft.reply(list_valid, missing);
    nft.reply(list_invalidated, missing);
    nft.reply(list_input, input_listing(""));
    ASSERT_TRUE(ensure_port_rules(nft, 22, 30, Policy::Reject, 20));
    // The sets get the caller's size, and the invalidated set is not flushed.
    EXPECT_THAT(
        nft.commands,
        ElementsAre("add table inet halvoran", "add chain inet halvoran port_22", list_valid,
                    " add set inet halvoran valid_seq_22 { typeof tcp sequence; size 20; "
                    "timeout 30s; gc-interval 60s; }",
                    list_invalidated,
                    " add set inet halvoran invalidated_seq_22 { typeof tcp sequence; "
                    "size 20; timeout 30s; gc-interval 60s; }",
                    "flush set inet halvoran valid_seq_22", rules_22_reject, add_input, list_input,
                    "add rule inet halvoran input tcp dport 22 jump port_22"));
}

// Checking against a size other than the one the sets are made with would close the port and
// re-create both sets on every call, dropping the used numbers with them.
TEST_F(PortChainTest, SetsOfTheCallersSizeAreLeftAlone) {
    port_22_exists(20);
    ASSERT_TRUE(ensure_port_rules(nft, 22, 30, Policy::Reject, 20));
    EXPECT_THAT(nft.commands,
                ElementsAre("add table inet halvoran", "add chain inet halvoran port_22",
                            list_valid, list_invalidated, "flush set inet halvoran valid_seq_22",
                            rules_22_reject, add_input, list_input));
}

// nft takes size 0 as no limit and then lists no size row, so such a set would never match.
TEST_F(PortChainTest, SizeZeroBecomesOne) {
    port_22_exists(1);
    ASSERT_TRUE(ensure_port_rules(nft, 22, 30, Policy::Reject, 0));
    EXPECT_EQ(nft.commands.size(), 8u);

    nft.commands.clear();
    nft.reply(list_valid, testing::nft_error("Error: No such file or directory\n"));
    ASSERT_TRUE(ensure_port_rules(nft, 22, 30, Policy::Reject, 0));
    EXPECT_EQ(nft.commands.at(3),
              " add set inet halvoran valid_seq_22 { typeof tcp sequence; size 1; timeout 30s; "
              "gc-interval 60s; }");
}

TEST_F(PortChainTest, DifferentInvalidatedSetIsRecreatedWhileThePortIsClosed) {
    port_22_exists(20);
    nft.reply(list_invalidated, set_listing("invalidated_seq_22", 20, 10));
    ASSERT_TRUE(ensure_port_rules(nft, 22, 30, Policy::Drop, 20));
    const char* rules_22_drop =
        "\n        flush chain inet halvoran port_22;\n        add rule inet halvoran port_22 ct "
        "state established accept;\n        add rule inet halvoran port_22 tcp sequence "
        "@invalidated_seq_22 drop;\n        add rule inet halvoran port_22 tcp sequence "
        "@valid_seq_22 add @invalidated_seq_22 { tcp sequence } accept;\n        add rule inet "
        "halvoran port_22 drop;\n    ";
    EXPECT_THAT(
        nft.commands,
        ElementsAre("add table inet halvoran", "add chain inet halvoran port_22", list_valid,
                    list_invalidated, close_22_drop, list_invalidated,
                    "delete set inet halvoran invalidated_seq_22; add set inet halvoran "
                    "invalidated_seq_22 { typeof tcp sequence; size 20; timeout 30s; "
                    "gc-interval 60s; }",
                    "flush set inet halvoran valid_seq_22", rules_22_drop, add_input, list_input));
}

TEST_F(PortChainTest, FailedCloseRecreatesNothing) {
    port_22_exists(20);
    nft.reply(list_valid, set_listing("valid_seq_22", 8, 30));
    nft.reply(close_22_drop, testing::nft_error("Error: Could not process rule\n"));
    const auto ensured = ensure_port_rules(nft, 22, 30, Policy::Drop, 20);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().text(), "nftables error: Error: Could not process rule\n");
    EXPECT_EQ(nft.commands.back(), close_22_drop);
}

TEST_F(PortChainTest, LeavingThePolicyOnlyClosesTheChain) {
    ASSERT_TRUE(remove_port_rules(nft, 22, true, Policy::Reject));
    EXPECT_THAT(nft.commands, ElementsAre(close_22_reject));
}

TEST_F(PortChainTest, RemovalDeletesEveryDispatchRuleThenChainThenSets) {
    nft.reply(
        list_input,
        input_listing("\t\ttcp dport 22 jump port_22 # handle 4\n\t\ttcp dport 80 jump port_80 "
                      "# handle 6\n\t\ttcp dport 22 jump port_22 # handle 9\n"));
    ASSERT_TRUE(remove_port_rules(nft, 22, false, Policy::Drop));
    EXPECT_THAT(nft.commands, ElementsAre(list_input, "delete rule inet halvoran input handle 4",
                                          "delete rule inet halvoran input handle 9",
                                          "delete chain inet halvoran port_22",
                                          "delete set inet halvoran valid_seq_22",
                                          "delete set inet halvoran invalidated_seq_22"));
}

TEST_F(PortChainTest, MissingChainEndsRemovalWithNftsError) {
    nft.reply(list_input, input_listing(""));
    nft.reply("delete chain inet halvoran port_22",
              testing::nft_error("Error: No such file or directory\n"));
    const auto removed = remove_port_rules(nft, 22, false, Policy::Drop);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), "nftables error: Error: No such file or directory\n");
    EXPECT_THAT(nft.commands, ElementsAre(list_input, "delete chain inet halvoran port_22"));
}

}  // namespace
}  // namespace halvoran
