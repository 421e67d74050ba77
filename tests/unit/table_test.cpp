// The input chain's commands, run against a recording stand-in for libnftables.
#include "daemon/nftables/table.h"

#include <nftables/libnftables.h>

#include <gmock/gmock.h>

#include "tests/support/captured_log.h"
#include "tests/unit/recording_channel.h"

namespace halvoran {
namespace {

using ::testing::ElementsAre;

// Commands are compared as whole strings, so a single changed space in the chain's definition
// fails the tests that expect it.
constexpr const char* add_input_chain =
    "add chain inet halvoran input { type filter hook input priority filter + 20; policy "
    "accept; }";
constexpr const char* list_input_chain = "list chain inet halvoran input";

// Each rule passed in brings its own two tabs and line end; without the line end, the chain's
// closing brace would land on the rule's line.
std::string input_chain(const std::string& rules) {
    return "table inet halvoran {\n\tchain input { # handle 1\n\t\ttype filter hook input "
           "priority filter + 20; policy accept;\n" +
           rules + "\t}\n}\n";
}

// Every test gets a fresh channel, so recorded commands and flags never carry over from another
// test.
class TableTest : public testing::CapturedLog {
  protected:
    void SetUp() override { capture(spdlog::level::info); }
    testing::RecordingChannel nft;
};

TEST_F(TableTest, ListingRunsWithRuleHandlesSwitchedOn) {
    nft.reply(list_input_chain, input_chain("\t\ttcp dport 22 jump port_22 # handle 4\n"));
    const auto handled = list_handled_ports(nft);
    ASSERT_TRUE(handled);
    // 22 comes from the dport match and 4 from the rule's trailing handle; the chain's own handle
    // 1 must not turn up as an entry.
    EXPECT_THAT(*handled, ElementsAre(HandledPort{22, 4}));
    EXPECT_THAT(nft.commands, ElementsAre(list_input_chain));
    // The canned reply shows handles whatever the flags are, so only this check notices if the
    // listing stops asking for them.
    EXPECT_EQ(nft.flags, unsigned{NFT_CTX_OUTPUT_HANDLE});
}

TEST_F(TableTest, FailedListingIsAnErrorNotAnEmptyList) {
    nft.reply(list_input_chain, testing::nft_error("Error: No such file or directory\n"));
    const auto handled = list_handled_ports(nft);
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error().text(), "nftables error: Error: No such file or directory\n");
}

TEST_F(TableTest, PortWithoutDispatchRuleGetsOne) {
    nft.reply(list_input_chain, input_chain("\t\ttcp dport 80 jump port_80 # handle 4\n"));
    ASSERT_TRUE(add_to_input_chain(nft, 22));
    // The order matters: the chain has to exist before it can be listed, and the listing decides
    // whether a rule is added. The rule for port 80 does not count for port 22.
    EXPECT_THAT(nft.commands,
                ElementsAre(add_input_chain, list_input_chain,
                            "add rule inet halvoran input tcp dport 22 jump port_22"));
}

// nft appends a rule even when an identical one exists, so without the listing each repeated call
// would leave one more duplicate.
TEST_F(TableTest, DispatchedPortRunsOnlyTheChainAndTheListing) {
    nft.reply(list_input_chain, input_chain("\t\ttcp dport 22 jump port_22 # handle 4\n"));
    ASSERT_TRUE(add_to_input_chain(nft, 22));
    EXPECT_THAT(nft.commands, ElementsAre(add_input_chain, list_input_chain));
}

TEST_F(TableTest, RuleThatDoesNotReadAsDispatchGetsAnotherBeside) {
    // The counter between match and jump is enough to keep this line from being read as a dispatch
    // rule, although it does jump to port_22.
    const std::string counted =
        "\t\ttcp dport 22 counter packets 0 bytes 0 jump port_22 # handle 4";
    nft.reply(list_input_chain, input_chain(counted + "\n"));
    ASSERT_TRUE(add_to_input_chain(nft, 22));
    EXPECT_EQ(nft.commands.back(), "add rule inet halvoran input tcp dport 22 jump port_22");
    EXPECT_EQ(times_logged("WARN halvoran_nftables::nftables - Rule in input chain contained "
                           "unexpected value: " +
                           counted + "\n"),
              1u);
}

TEST_F(TableTest, FailedChainCreationStopsThere) {
    nft.reply(add_input_chain, testing::nft_error("Error: Operation not permitted\n"));
    EXPECT_FALSE(add_to_input_chain(nft, 22));
    // Neither the listing nor the rule may follow the failed command.
    EXPECT_THAT(nft.commands, ElementsAre(add_input_chain));
}

}  // namespace
}  // namespace halvoran
