// Publishing sequence numbers into the valid sets, against a recording stand-in for
// libnftables.
#include "daemon/nftables/sets.h"

#include <gmock/gmock.h>

#include "tests/unit/recording_channel.h"

namespace halvoran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* batch =
    "add element inet halvoran valid_seq_22 { 1 timeout 40s, 2 timeout 40s }\n"
    "add element inet halvoran valid_seq_80 { 3 timeout 5s }\n";
constexpr const char* refused =
    "Error: Could not process rule: Too many open files in system\n"
    "add element inet halvoran valid_seq_80 { 3 timeout 5s }\n"
    "                                       ^^^^^^^^^^^^^^^^\n";

const std::vector<PortNumbers> numbers = {{22, {{1, 40}, {2, 40}}}, {80, {{3, 5}}}, {443, {}}};

TEST(PublishTest, EveryPortsNumbersGoInOneTransaction) {
    testing::RecordingChannel nft;
    EXPECT_THAT(publish_numbers(nft, numbers), IsEmpty());
    EXPECT_THAT(nft.commands, ElementsAre(batch));
}

// One full set refuses the whole transaction; then every number is tried on its own, and only
// the refused one is lost. Its error does not show the number.
TEST(PublishTest, RefusedTransactionFallsBackToOneNumberAtATime) {
    testing::RecordingChannel nft;
    nft.reply(batch, testing::nft_error(refused));
    const char* one = "add element inet halvoran valid_seq_80 { 3 timeout 5s }";
    nft.reply(one, testing::nft_error(refused));

    const auto failures = publish_numbers(nft, numbers);
    EXPECT_THAT(nft.commands,
                ElementsAre(batch, "add element inet halvoran valid_seq_22 { 1 timeout 40s }",
                            "add element inet halvoran valid_seq_22 { 2 timeout 40s }", one));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].port, 80);
    EXPECT_EQ(failures[0].error.text(),
              "nftables error: Error: Could not process rule: Too many open files in system\n"
              "add element inet halvoran valid_seq_80 { <numbers hidden> }\n"
              "                                       ^^^^^^^^^^^^^^^^\n");
}

TEST(PublishTest, NothingToPublishRunsNothing) {
    testing::RecordingChannel nft;
    EXPECT_THAT(publish_numbers(nft, {{22, {}}}), IsEmpty());
    EXPECT_TRUE(add_sequence_with_timeout(nft, 42, 22, 0));
    EXPECT_THAT(nft.commands, IsEmpty());
}

TEST(HiddenNumbersTest, ElementListsOfEveryKindOfErrorAreHidden) {
    const std::string cmd =
        "flush set inet halvoran valid_seq_22\n"
        "add element inet halvoran valid_seq_22 { 123 timeout 9s }\n";
    const Error nftables = without_numbers(Error(Error::Nftables{cmd}));
    EXPECT_EQ(nftables.text(),
              "nftables error: flush set inet halvoran valid_seq_22\n"
              "add element inet halvoran valid_seq_22 { <numbers hidden> }\n");
    const Error nul = without_numbers(Error(Error::NulError{{0, cmd}, cmd}));
    EXPECT_EQ(nul.text().find("123"), std::string::npos) << nul.text();
    const Error other = without_numbers(Error(Error::AlreadyRunning{7}));
    EXPECT_EQ(other.text(), Error(Error::AlreadyRunning{7}).text());
}

}  // namespace
}  // namespace halvoran
