// Checking and creating a port's sets, against a recording stand-in for libnftables.
#include "daemon/nftables/sets.h"

#include <nftables/libnftables.h>

#include <gmock/gmock.h>

#include "tests/support/captured_log.h"
#include "tests/unit/recording_channel.h"

namespace halvoran {
namespace {

using ::testing::ElementsAre;

constexpr const char* list_set = "list set inet halvoran valid_seq_22";
constexpr const char* create =
    " add set inet halvoran valid_seq_22 { typeof tcp sequence; size 8; timeout 90s; "
    "gc-interval 180s; }";
constexpr const char* recreate =
    "delete set inet halvoran valid_seq_22; add set inet halvoran valid_seq_22 { typeof tcp "
    "sequence; size 8; timeout 90s; gc-interval 180s; }";

std::string set_listing(const std::string& properties) {
    return "table inet halvoran {\n\tset valid_seq_22 {\n" + properties + "\t}\n}\n";
}

const std::string current =
    set_listing("\t\ttypeof tcp sequence\n\t\tsize 8\n\t\ttimeout 90s\n\t\tgc-interval 180s\n");

class EnsureSetTest : public testing::CapturedLog {
  protected:
    void SetUp() override { capture(spdlog::level::debug); }
    Result<bool> ensure(bool recreate) {
        return ensure_set(nft, recreate, "valid_seq_22", 8, 90, 180);
    }
    testing::RecordingChannel nft;
};

TEST_F(EnsureSetTest, SetThatCannotBeListedIsCreatedEvenWithoutRecreate) {
    nft.reply(list_set, testing::nft_error("Error: No such file or directory\n"));
    const auto ensured = ensure(false);
    ASSERT_TRUE(ensured);
    EXPECT_TRUE(*ensured);
    EXPECT_THAT(nft.commands, ElementsAre(list_set, create));
    EXPECT_EQ(nft.flags, unsigned{NFT_CTX_OUTPUT_NUMERIC_TIME});
    EXPECT_EQ(times_logged("DEBUG halvoran_nftables::nftables - Could not examine set, assuming it "
                           "is missing\n"),
              1u);
}

TEST_F(EnsureSetTest, CurrentSetRunsNothingMore) {
    nft.reply(list_set, current);
    for (const bool recreate : {false, true}) {
        nft.commands.clear();
        const auto ensured = ensure(recreate);
        ASSERT_TRUE(ensured);
        EXPECT_TRUE(*ensured);
        EXPECT_THAT(nft.commands, ElementsAre(list_set));
    }
}

TEST_F(EnsureSetTest, SetWithOtherPropertiesIsLeftOrRecreated) {
    const std::pair<const char*, std::string> differences[] = {
        {"typeof", "\t\ttypeof tcp dport\n\t\tsize 8\n\t\ttimeout 90s\n\t\tgc-interval 180s\n"},
        {"size", "\t\ttypeof tcp sequence\n\t\tsize 9\n\t\ttimeout 90s\n\t\tgc-interval 180s\n"},
        {"timeout", "\t\ttypeof tcp sequence\n\t\tsize 8\n\t\ttimeout 91s\n\t\tgc-interval 180s\n"},
        {"gc-interval",
         "\t\ttypeof tcp sequence\n\t\tsize 8\n\t\ttimeout 90s\n\t\tgc-interval 3m\n"},
        {"missing size", "\t\ttypeof tcp sequence\n\t\ttimeout 90s\n\t\tgc-interval 180s\n"},
        {"unparsable timeout",
         "\t\ttypeof tcp sequence\n\t\tsize 8\n\t\ttimeout 1m30s\n\t\tgc-interval 180s\n"},
    };
    for (const auto& [what, properties] : differences) {
        nft.reply(list_set, set_listing(properties));
        nft.commands.clear();
        const auto left = ensure(false);
        ASSERT_TRUE(left) << what;
        EXPECT_FALSE(*left) << what;
        EXPECT_THAT(nft.commands, ElementsAre(list_set)) << what;

        nft.commands.clear();
        const auto recreated = ensure(true);
        ASSERT_TRUE(recreated) << what;
        EXPECT_TRUE(*recreated) << what;
        EXPECT_THAT(nft.commands, ElementsAre(list_set, recreate)) << what;
    }
}

TEST_F(EnsureSetTest, FailedCreationIsReturned) {
    nft.reply(list_set, set_listing("\t\tsize 9\n"));
    nft.reply(recreate, testing::nft_error("Error: Device or resource busy\n"));
    const auto ensured = ensure(true);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().text(), "nftables error: Error: Device or resource busy\n");
}

TEST_F(EnsureSetTest, UnreadableListingIsReturnedNotTakenAsMissing) {
    nft.reply(list_set, Error(Error::Utf8Error{{3, 1}, list_set}));
    const auto ensured = ensure(true);
    ASSERT_FALSE(ensured);
    EXPECT_TRUE(std::holds_alternative<Error::Utf8Error>(ensured.error().kind()));
    EXPECT_THAT(nft.commands, ElementsAre(list_set));
}

}  // namespace
}  // namespace halvoran
