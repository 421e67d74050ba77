// The command channel against the real kernel: output, nft's own error texts and the debug
// records around each command.
#include "daemon/nftables/context.h"

#include <nftables/libnftables.h>

#include "tests/support/captured_log.h"
#include "tests/support/netns.h"

namespace halvoran {
namespace {

class NftContextTest : public testing::CapturedLog {
  protected:
    void SetUp() override { HALVORAN_REQUIRE_NETNS(); }
};

TEST_F(NftContextTest, SuccessReturnsTheOutputText) {
    capture(spdlog::level::debug);
    NftContext nft;
    const auto added = nft.command("add table inet halvoran");
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(*added, "");
    const auto listed = nft.command("list table inet halvoran");
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(*listed, "table inet halvoran {\n}\n");

    EXPECT_EQ(times_logged(" DEBUG halvoran_nftables::nftables - Running nft command: add table "
                           "inet halvoran\n"),
              1u);
    EXPECT_EQ(times_logged(" DEBUG halvoran_nftables::nftables - Command gave output: \n"), 1u);
    EXPECT_EQ(times_logged(" DEBUG halvoran_nftables::nftables - Command gave output: table inet "
                           "halvoran {\n}\n\n"),
              1u);
}

TEST_F(NftContextTest, FailureReturnsNftsErrorTextWithItsNewline) {
    capture(spdlog::level::debug);
    NftContext nft;
    const auto deleted = nft.command("delete table inet halvoran");
    ASSERT_FALSE(deleted);
    const std::string message =
        "Error: Could not process rule: No such file or directory\n"
        "delete table inet halvoran\n"
        "                  ^^^^^^^^\n";
    EXPECT_EQ(deleted.error().text(), "nftables error: " + message);
    EXPECT_EQ(times_logged(" DEBUG halvoran_nftables::nftables - Command errored with output: " +
                           message + "\n"),
              1u);
}

TEST_F(NftContextTest, NothingIsLoggedAboveDebugLevel) {
    capture(spdlog::level::info);
    NftContext nft;
    ASSERT_TRUE(nft.command("add table inet halvoran"));
    ASSERT_FALSE(nft.command("delete table inet nothing"));
    EXPECT_EQ(log(), "");
}

// nft quotes the failing command in its error text, bytes and all; the error shows them escaped.
// A listing keeps its bytes: another table's comment is nobody's error.
TEST_F(NftContextTest, BytesThatAreNotUtf8AreKeptInListingsAndEscapedInErrors) {
    capture(spdlog::level::debug);
    NftContext nft;
    const auto added = nft.command("add table inet h\xFFx");
    ASSERT_FALSE(added);
    const auto* nftables = std::get_if<Error::Nftables>(&added.error().kind());
    ASSERT_NE(nftables, nullptr) << added.error().debug();
    EXPECT_NE(nftables->msg.find("h\\xFFx"), std::string::npos) << nftables->msg;

    ASSERT_TRUE(nft.command("add table inet other { comment \"caf\xE9\"; }"));
    const auto listed = nft.command("list ruleset");
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_NE(listed->find("caf\xE9\""), std::string::npos) << *listed;
    EXPECT_EQ(times_logged("caf\\xE9"), 1u) << log();
}

// A text is one batch: a fault anywhere in it leaves the ruleset as it was.
TEST_F(NftContextTest, TextOfSeveralCommandsIsOneBatch) {
    NftContext nft;
    ASSERT_FALSE(
        nft.command("add table inet halvoran\nadd chain inet halvoran c\ndelete set inet "
                    "halvoran missing"));
    EXPECT_FALSE(nft.command("list table inet halvoran"));
}

// The flags hold for every later listing: rule handles and numeric time together.
TEST_F(NftContextTest, OutputFlagsHoldForLaterListings) {
    NftContext nft;
    ASSERT_TRUE(
        nft.command("add table inet halvoran\nadd set inet halvoran s { typeof tcp "
                    "sequence; timeout 90s; }"));
    nft.set_output_flags(NFT_CTX_OUTPUT_HANDLE | NFT_CTX_OUTPUT_NUMERIC_TIME);
    const auto listed = nft.command("list set inet halvoran s");
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->find("set s { # handle "), std::string::npos) << *listed;
    EXPECT_NE(listed->find("timeout 90s\n"), std::string::npos) << *listed;
}

}  // namespace
}  // namespace halvoran
