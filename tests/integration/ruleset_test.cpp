// The daemon's table against the real kernel, read back with the nft program.
#include <algorithm>

#include <gtest/gtest.h>

#include "daemon/nftables/sets.h"
#include "daemon/nftables/table.h"
#include "tests/support/captured_log.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace halvoran {
namespace {

// What nft prints; the command must succeed.
std::string nft(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = testing::run(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// The table's objects and rules, without elements and handles.
std::string table() { return nft({"-t", "list", "table", "inet", "halvoran"}); }
// The table's objects in any order, each with its rules in order: a set made anew comes last.
std::vector<std::string> objects() {
    std::vector<std::string> blocks;
    std::string listing = table();
    listing = listing.substr(listing.find('\n') + 1);  // without the table's own rows
    listing.resize(listing.size() - std::min<std::size_t>(listing.size(), 2));
    for (std::size_t at = 0; at < listing.size();) {
        const std::size_t end = std::min(listing.find("\n\n", at), listing.size());
        blocks.push_back(listing.substr(at, end - at));
        at = end + 2;
    }
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}
// Its sets' header rows with their handles: a set made anew has a new handle.
std::string set_handles() {
    std::string handles;
    for (const char* set : {"valid_seq_22", "invalidated_seq_22"}) {
        const std::string listing = nft({"-a", "list", "set", "inet", "halvoran", set});
        handles += listing.substr(0, listing.find('\n', listing.find("handle"))) + "\n";
    }
    return handles;
}
// The elements of a map between the braces, on one line ("" for none): newer nft wraps them.
std::string elements(const std::string& map) {
    const std::string listing = nft({"list", "map", "inet", "halvoran", map});
    const auto start = listing.find("elements = { ");
    if (start == std::string::npos) return "";
    const auto end = listing.find(" }", start);
    std::string line;
    for (const char c : listing.substr(start + 13, end - start - 13)) {
        const bool blank = c == ' ' || c == '\t' || c == '\n';
        if (!blank)
            line += c;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    return line;
}
bool holds(const std::string& set, std::uint32_t seq) {
    return testing::run({"nft", fmt::format("get element inet halvoran {} {{ {} }}", set, seq)})
               .status == 0;
}

Result<std::vector<std::string>> apply(const WantedTable& wanted) {
    NftContext nft;
    return apply_table(nft, wanted);
}
Result<std::vector<std::string>> restore(const WantedTable& wanted) {
    NftContext nft;
    return restore_table(nft, wanted);
}

OpenPort port_22(std::uint64_t timeout = 30, std::vector<Element> live = {{1000, 25}}) {
    return {22, Policy::Reject, timeout, 20, std::move(live)};
}

class RulesetTest : public ::testing::Test {
  protected:
    void SetUp() override { HALVORAN_REQUIRE_NETNS(); }
};

TEST_F(RulesetTest, EmptyRulesetGetsTheWholeTable) {
    OpenPort forwarded = port_22();
    forwarded.forward = true;
    const auto applied = apply({{forwarded}, {{80, Policy::Drop}}, {}});
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(*applied, std::vector<std::string>{"table inet halvoran is missing"});
    EXPECT_EQ(table(),
              "table inet halvoran {\n"
              "\tmap dispatch {\n"
              "\t\ttype inet_service : verdict\n"
              "\t}\n"
              "\n"
              "\tmap forward_dispatch {\n"
              "\t\ttype inet_service : verdict\n"
              "\t}\n"
              "\n"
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
              "\t\tflags dynamic,timeout\n"
              "\t\ttimeout 30s\n"
              "\t\tgc-interval 1m\n"
              "\t}\n"
              "\n"
              "\tchain input {\n"
              "\t\ttype filter hook input priority 20; policy accept;\n"
              "\t\ttcp dport vmap @dispatch\n"
              "\t}\n"
              "\n"
              "\tchain forward {\n"
              "\t\ttype filter hook forward priority 20; policy accept;\n"
              "\t\tmeta l4proto tcp ct original proto-dst vmap @forward_dispatch\n"
              "\t}\n"
              "\n"
              "\tchain port_22 {\n"
              "\t\tct state established accept\n"
              "\t\ttcp sequence @invalidated_seq_22 reject with tcp reset\n"
              "\t\ttcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } accept\n"
              "\t\tmeta l4proto tcp reject with tcp reset\n"
              "\t}\n"
              "\n"
              "\tchain port_80 {\n"
              "\t\tdrop\n"
              "\t}\n"
              "}\n");
    EXPECT_TRUE(holds("valid_seq_22", 1000));
    EXPECT_EQ(elements("dispatch"), "22 : jump port_22, 80 : jump port_80");
    EXPECT_EQ(elements("forward_dispatch"), "22 : jump port_22");
}

// Applying again finds nothing amiss, keeps both sets with the numbers used so far, and
// replaces the live numbers.
TEST_F(RulesetTest, SecondApplicationKeepsSetsAndUsedNumbers) {
    ASSERT_TRUE(apply({{port_22()}, {}, {}}));
    nft({"add element inet halvoran invalidated_seq_22 { 7 }"});
    const std::string handles = set_handles();

    const auto again = apply({{port_22(30, {{2000, 25}})}, {}, {}});
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(set_handles(), handles);
    EXPECT_TRUE(holds("invalidated_seq_22", 7));
    EXPECT_FALSE(holds("valid_seq_22", 1000));
    EXPECT_TRUE(holds("valid_seq_22", 2000));
    EXPECT_EQ(elements("dispatch"), "22 : jump port_22");
}

// A new timeout makes both sets anew; a number used before stays in the invalidated set with
// the time it had left, not the new default.
TEST_F(RulesetTest, SetsMadeAnewKeepTheirUsedNumbers) {
    ASSERT_TRUE(apply({{port_22()}, {}, {}}));
    nft({"add element inet halvoran invalidated_seq_22 { 7 timeout 20s }"});
    const std::string handles = set_handles();

    ASSERT_TRUE(apply({{port_22(40)}, {}, {}}));
    EXPECT_NE(set_handles(), handles);
    const std::string used = nft({"-T", "list", "set", "inet", "halvoran", "invalidated_seq_22"});
    EXPECT_NE(used.find("timeout 40s\n"), std::string::npos) << used;
    EXPECT_NE(used.find("elements = { 7 timeout 2"), std::string::npos) << used;
}

// Whatever another process does to the table, restoring brings back exactly what a fresh
// application makes, and says what it found.
TEST_F(RulesetTest, EveryWeakeningIsFoundAndRestored) {
    const WantedTable wanted{{port_22()}, {{80, Policy::Drop}}, {}};
    ASSERT_TRUE(apply(wanted));
    const auto fresh = objects();
    const struct {
        const char* command;
        const char* finding;
    } cases[] = {
        {"flush ruleset", "table inet halvoran is missing"},
        {"delete table inet halvoran", "table inet halvoran is missing"},
        {"flush chain inet halvoran port_22", "chain port_22 is empty"},
        {"insert rule inet halvoran port_22 accept",
         "chain port_22 holds a rule that does not belong: accept"},
        {"insert rule inet halvoran input tcp dport 22 accept",
         "chain input holds a rule that does not belong: tcp dport 22 accept"},
        {"flush chain inet halvoran input", "chain input does not dispatch through map dispatch"},
        {"delete element inet halvoran dispatch { 22 }", "map dispatch does not dispatch port 22"},
        {"delete element inet halvoran dispatch { 22 }; add element inet halvoran dispatch { 22 : "
         "accept }",
         "map dispatch holds an element that does not belong: 22 : accept"},
        {"add element inet halvoran forward_dispatch { 80 : jump port_80 }",
         "map forward_dispatch dispatches port 80"},
        {"add rule inet halvoran port_80 accept",
         "chain port_80 holds a rule that does not belong: accept"},
        {"flush chain inet halvoran port_22; delete set inet halvoran valid_seq_22",
         "chain port_22 is empty"},
    };
    for (const auto& c : cases) {
        nft({c.command});
        const auto restored = restore(wanted);
        ASSERT_TRUE(restored) << c.command << ": " << restored.error().text();
        ASSERT_FALSE(restored->empty()) << c.command;
        EXPECT_EQ(restored->front(), c.finding) << c.command;
        EXPECT_EQ(objects(), fresh) << c.command;
        EXPECT_TRUE(holds("valid_seq_22", 1000)) << c.command;
        EXPECT_EQ(elements("dispatch"), "22 : jump port_22, 80 : jump port_80") << c.command;
    }
    // Nothing changed, nothing found, nothing done.
    const std::string handles = set_handles();
    const auto untouched = restore({{port_22(30, {{3000, 25}})}, {{80, Policy::Drop}}, {}});
    ASSERT_TRUE(untouched);
    EXPECT_TRUE(untouched->empty());
    EXPECT_EQ(set_handles(), handles);
    EXPECT_FALSE(holds("valid_seq_22", 3000));
}

// One transaction: a refused part leaves everything as it was.
TEST_F(RulesetTest, RefusedApplicationChangesNothing) {
    ASSERT_TRUE(apply({{port_22()}, {}, {}}));
    // A rule of somebody else's that uses the port's set keeps nft from making it anew.
    nft(
        {"add chain inet halvoran foreign; add rule inet halvoran foreign tcp sequence "
         "@valid_seq_22 accept"});
    const std::string before = table();
    const auto refused = apply({{port_22(40, {{2000, 35}})}, {{80, Policy::Drop}}, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text().find("2000"), std::string::npos) << refused.error().text();
    EXPECT_EQ(table(), before);
    EXPECT_TRUE(holds("valid_seq_22", 1000));
}

TEST_F(RulesetTest, PortsAreClosedOrRemoved) {
    ASSERT_TRUE(apply({{port_22(), {80, Policy::Drop, 30, 8, {}}}, {}, {}}));
    ASSERT_TRUE(apply({{}, {{22, Policy::Drop}}, {80}}));
    const std::string listing = table();
    EXPECT_NE(listing.find("\tchain port_22 {\n\t\tdrop\n\t}\n"), std::string::npos) << listing;
    EXPECT_EQ(elements("dispatch"), "22 : jump port_22");
    EXPECT_NE(listing.find("set invalidated_seq_22"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("80"), std::string::npos) << listing;
}

TEST_F(RulesetTest, ClosingMakesWhatIsMissing) {
    ASSERT_TRUE(apply({{}, {{22, Policy::Reject}}, {}}));
    EXPECT_EQ(table(),
              "table inet halvoran {\n"
              "\tmap dispatch {\n"
              "\t\ttype inet_service : verdict\n"
              "\t}\n"
              "\n"
              "\tmap forward_dispatch {\n"
              "\t\ttype inet_service : verdict\n"
              "\t}\n"
              "\n"
              "\tchain input {\n"
              "\t\ttype filter hook input priority 20; policy accept;\n"
              "\t\ttcp dport vmap @dispatch\n"
              "\t}\n"
              "\n"
              "\tchain forward {\n"
              "\t\ttype filter hook forward priority 20; policy accept;\n"
              "\t\tmeta l4proto tcp ct original proto-dst vmap @forward_dispatch\n"
              "\t}\n"
              "\n"
              "\tchain port_22 {\n"
              "\t\tmeta l4proto tcp reject with tcp reset\n"
              "\t}\n"
              "}\n");
    EXPECT_EQ(elements("dispatch"), "22 : jump port_22");
}

// A table that somebody deleted first is gone as asked: an exit right after that succeeds.
TEST_F(RulesetTest, TeardownDeletesEverythingAndAMissingTableIsNoError) {
    ASSERT_TRUE(apply({{port_22()}, {}, {}}));
    NftContext channel;
    ASSERT_TRUE(teardown_table(channel));
    EXPECT_EQ(nft({"list", "ruleset"}), "");
    const auto again = teardown_table(channel);
    EXPECT_TRUE(again) << again.error().text();
}

// A missing set refuses the whole transaction; one number at a time, the other port's numbers
// still get in with their timeouts, and the refused one is not shown.
TEST_F(RulesetTest, PublishingFallsBackToOneNumberAtATime) {
    ASSERT_TRUE(apply({{port_22(30, {})}, {}, {}}));
    NftContext channel;
    const auto failures =
        publish_numbers(channel, {{9, {{4000000001, 30}}}, {22, {{4000000000, 75}}}});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].port, 9);
    EXPECT_EQ(failures[0].error.text().find("4000000001"), std::string::npos)
        << failures[0].error.text();
    EXPECT_NE(failures[0].error.text().find("<numbers hidden>"), std::string::npos);
    const std::string listing = nft({"-T", "list", "set", "inet", "halvoran", "valid_seq_22"});
    EXPECT_NE(listing.find("elements = { 4000000000 timeout 75s expires 7"), std::string::npos)
        << listing;
}

}  // namespace
}  // namespace halvoran
