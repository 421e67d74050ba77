// A port's table objects against the real kernel, read back with the nft program.
#include <gtest/gtest.h>

#include "daemon/nftables/port_chain.h"
#include "daemon/nftables/rows.h"
#include "daemon/nftables/sets.h"
#include "daemon/nftables/table.h"
#include "tests/support/captured_log.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace halvoran {
namespace {

// What nft prints for the daemon's table; each command must succeed.
std::string nft(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = testing::run(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

std::string table() { return nft({"list", "table", "inet", "halvoran"}); }

// The header rows of the table's sets, which carry their handles: a set that was re-created
// has a new one.
std::string set_headers() {
    std::string headers;
    for (const std::string_view row :
         split_rows(nft({"-a", "list", "sets", "table", "inet", "halvoran"}))) {
        if (row.find("# handle") != std::string_view::npos) headers += std::string(row) + "\n";
    }
    return headers;
}

class RulesetTest : public testing::CapturedLog {
  protected:
    void SetUp() override { HALVORAN_REQUIRE_NETNS(); }
};

TEST_F(RulesetTest, EmptyRulesetGetsTableChainsRulesAndSets) {
    ASSERT_TRUE(ensure_port_rules(22, 30, Policy::Reject, 20));
    EXPECT_EQ(table(),
              "table inet halvoran {\n"
              "\tset valid_seq_22 {\n"
              "\t\ttypeof tcp sequence\n"
              "\t\tsize 20\n"
              "\t\ttimeout 30s\n"
              "\t\tgc-interval 1m\n"
              "\t}\n"
              "\n"
              "\tset invalidated_seq_22 {\n"
              "\t\ttypeof tcp sequence\n"
              "\t\tsize 20\n"
              "\t\ttimeout 30s\n"
              "\t\tgc-interval 1m\n"
              "\t}\n"
              "\n"
              "\tchain port_22 {\n"
              "\t\tct state established accept\n"
              "\t\ttcp sequence @invalidated_seq_22 reject\n"
              "\t\ttcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } accept\n"
              "\t\treject\n"
              "\t}\n"
              "\n"
              "\tchain input {\n"
              "\t\ttype filter hook input priority 20; policy accept;\n"
              "\t\ttcp dport 22 jump port_22\n"
              "\t}\n"
              "}\n");
}

// A second call finds every set current: nothing is re-created, no second dispatch rule is
// added, and only the valid set is emptied.
TEST_F(RulesetTest, SecondCallKeepsSetsAndUsedNumbers) {
    ASSERT_TRUE(ensure_port_rules(22, 30, Policy::Reject, 20));
    nft(
        {"add element inet halvoran valid_seq_22 { 9 }; add element inet halvoran "
         "invalidated_seq_22 { 7 }"});
    const std::string headers = set_headers();

    ASSERT_TRUE(ensure_port_rules(22, 30, Policy::Reject, 20));
    EXPECT_EQ(set_headers(), headers);
    const std::string listing = table();
    EXPECT_EQ(testing::occurrences(listing, "tcp dport 22 jump port_22"), 1u) << listing;
    EXPECT_EQ(nft({"get element inet halvoran invalidated_seq_22 { 7 }"}).empty(), false);
    EXPECT_NE(testing::run({"nft", "get element inet halvoran valid_seq_22 { 9 }"}).status, 0);
}

// A set holds as many numbers as the caller's size says, also after it has been checked again;
// size 0 would mean no limit to nft, and is taken as 1.
TEST_F(RulesetTest, SetsHoldTheCallersSize) {
    const struct {
        std::uint16_t port;
        std::uint64_t size;
        std::uint32_t fit;
    } cases[] = {{22, 13, 13}, {23, 0, 1}};
    for (const auto& c : cases) ASSERT_TRUE(ensure_port_rules(c.port, 30, Policy::Drop, c.size));
    const std::string headers = set_headers();
    for (const auto& c : cases) ASSERT_TRUE(ensure_port_rules(c.port, 30, Policy::Drop, c.size));
    EXPECT_EQ(set_headers(), headers);

    for (const auto& c : cases) {
        EXPECT_EQ(testing::occurrences(table(), fmt::format("size {}\n", c.fit)), 2u) << c.port;
        for (std::uint32_t seq = 1; seq <= c.fit; ++seq) {
            const auto added = add_sequence_with_timeout(seq, c.port, 30);
            EXPECT_TRUE(added) << c.port << " " << seq << " " << added.error().text();
        }
        EXPECT_FALSE(add_sequence_with_timeout(c.fit + 1, c.port, 30)) << c.port;
    }
}

// The open chain refers to both sets and nft would refuse to delete them: re-creation only
// succeeds because the port is closed first.
TEST_F(RulesetTest, SetOfAnotherSizeIsRecreatedWithTheCallersSize) {
    ASSERT_TRUE(ensure_port_rules(22, 30, Policy::Reject, 8));
    const std::string headers = set_headers();
    const auto ensured = ensure_port_rules(22, 30, Policy::Reject, 16);
    ASSERT_TRUE(ensured) << ensured.error().text();
    EXPECT_NE(set_headers(), headers);
    const std::string listing = table();
    EXPECT_EQ(testing::occurrences(listing, "size 16\n"), 2u) << listing;
    EXPECT_EQ(testing::occurrences(listing, "tcp sequence @valid_seq_22 add @invalidated_seq_22"),
              1u);
}

TEST_F(RulesetTest, LeavingThePolicyKeepsOnlyTheVerdict) {
    ASSERT_TRUE(ensure_port_rules(22, 30, Policy::Drop, 8));
    ASSERT_TRUE(remove_port_rules(22, true, Policy::Drop));
    EXPECT_EQ(nft({"list", "chain", "inet", "halvoran", "port_22"}),
              "table inet halvoran {\n\tchain port_22 {\n\t\tdrop\n\t}\n}\n");
    const std::string listing = table();
    for (const char* kept :
         {"set valid_seq_22 {", "set invalidated_seq_22 {", "tcp dport 22 jump port_22"}) {
        EXPECT_EQ(testing::occurrences(listing, kept), 1u) << kept;
    }
}

TEST_F(RulesetTest, RemovalDeletesEveryDispatchRuleTheChainAndTheSets) {
    ASSERT_TRUE(ensure_port_rules(22, 30, Policy::Drop, 8));
    ASSERT_TRUE(ensure_port_rules(80, 30, Policy::Drop, 8));
    nft({"add rule inet halvoran input tcp dport 22 jump port_22"});
    ASSERT_TRUE(remove_port_rules(22, false, Policy::Drop));
    const std::string listing = table();
    EXPECT_EQ(testing::occurrences(listing, "22"), 0u) << listing;
    EXPECT_EQ(testing::occurrences(listing, "tcp dport 80 jump port_80"), 1u) << listing;
}

TEST_F(RulesetTest, RemovalOfAMissingChainReturnsNftsError) {
    ASSERT_TRUE(ensure_port_rules(80, 30, Policy::Drop, 8));
    const auto removed = remove_port_rules(22, false, Policy::Drop);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(),
              "nftables error: Error: No such file or directory; did you mean chain "
              "\xE2\x80\x98port_80\xE2\x80\x99 in table inet \xE2\x80\x98halvoran\xE2\x80\x99?\n"
              "delete chain inet halvoran port_22\n"
              "                           ^^^^^^^\n");
}

TEST_F(RulesetTest, TeardownDeletesEverythingAndFailsWithoutTable) {
    ASSERT_TRUE(ensure_port_rules(22, 30, Policy::Drop, 8));
    ASSERT_TRUE(ensure_port_rules(80, 30, Policy::Reject, 8));
    ASSERT_TRUE(teardown_table());
    EXPECT_EQ(nft({"list", "ruleset"}), "");
    const auto again = teardown_table();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(),
              "nftables error: Error: Could not process rule: No such file or directory\n"
              "delete table inet halvoran\n"
              "                  ^^^^^^^^\n");
}

TEST_F(RulesetTest, PublishedNumberCarriesItsTimeout) {
    ASSERT_TRUE(ensure_port_rules(22, 30, Policy::Drop, 8));
    ASSERT_TRUE(add_sequence_with_timeout(4000000000, 22, 75));
    const std::string listing = nft({"-T", "list", "set", "inet", "halvoran", "valid_seq_22"});
    EXPECT_EQ(testing::occurrences(listing, "elements = { 4000000000 timeout 75s expires 7"), 1u)
        << listing;
}

// Without a table every command fails, so success means that nothing ran.
TEST_F(RulesetTest, TimeoutZeroPublishesNothing) {
    EXPECT_TRUE(add_sequence_with_timeout(42, 22, 0));
    EXPECT_FALSE(add_sequence_with_timeout(42, 22, 1));
}

// The warning about the listing's wrapped element rows is written at the default level; the
// numbers in it open the port.
TEST_F(RulesetTest, WarningHidesPublishedNumbersWhileDebugRecordsShowThem) {
    capture(spdlog::level::debug);
    ASSERT_TRUE(ensure_port_rules(22, 30, Policy::Drop, 8));
    for (std::uint32_t seq = 3000000001; seq <= 3000000008; ++seq) {
        ASSERT_TRUE(add_sequence_with_timeout(seq, 22, 30));
    }
    ASSERT_TRUE(ensure_port_rules(22, 30, Policy::Drop, 8));

    const std::string text = log();
    const auto warning = text.find(" WARN halvoran_nftables::nftables - Unexpected row(s) (");
    ASSERT_NE(warning, std::string::npos) << text;
    const std::string warning_record =
        text.substr(warning, text.find(" DEBUG ", warning) - warning);
    EXPECT_EQ(testing::occurrences(warning_record, "\t\t<elements hidden>\n"), 1u)
        << warning_record;
    EXPECT_EQ(testing::occurrences(warning_record, "300000000"), 0u) << warning_record;
    EXPECT_EQ(testing::occurrences(text.substr(0, warning), "3000000008 expires "), 1u) << text;
}

}  // namespace
}  // namespace halvoran
