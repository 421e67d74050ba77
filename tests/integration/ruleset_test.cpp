// The daemon's table against the real kernel: made in one transaction, read back as JSON, its
// foreign numbers taken out. Nothing here compares nft's text.
#include <algorithm>

#include <gtest/gtest.h>

#include "daemon/nftables/layout.h"
#include "daemon/nftables/port_chain.h"
#include "daemon/nftables/table.h"
#include "daemon/nftables/table_plan.h"
#include "tests/support/daemon.h"
#include "tests/support/listing.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace halvoran {
namespace {

void nft(const std::string& command) {
    const auto result = testing::run({"nft", command});
    ASSERT_EQ(result.status, 0) << command << "\n" << result.err;
}

bool has(const TableSnapshot& table, const std::string& kind, const std::string& name) {
    return table.objects.contains({kind, name});
}

// Port 22 open with a number live, allowed from loopback, audited; port 80 closed.
WantedTable wanted_table() {
    OpenPort open{22, Policy::Reject, 50, 8, {{22, 1000, 25}}, true};
    open.audit = {Audit::All,
                  "halvoran 22 admitted",
                  "halvoran 22 used",
                  "halvoran 22 refused",
                  "halvoran 22 outside",
                  "halvoran 22 mapped",
                  "halvoran 22 blocked"};
    open.allow = Sources{{"127.0.0.0/8"}, {"::1"}};
    return {{open}, {{80, Policy::Drop}}, {}, 7411, false};
}

class RulesetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HALVORAN_REQUIRE_NETNS();
        context.emplace();
    }

    TableSnapshot make(const WantedTable& wanted, const Carried& carried = {}) {
        const auto held = read_table(channel());
        EXPECT_TRUE(held);
        const auto made = make_table(channel(), wanted, carried, held && held->exists);
        EXPECT_TRUE(made) << made.error().text();
        return made ? *made : TableSnapshot{};
    }

    // Made only in SetUp, once the test is in its own network namespace: a context made before
    // would talk to the namespace the test started in.
    NftChannel& channel() { return *context; }
    std::optional<NftContext> context;
};

TEST_F(RulesetTest, AnEmptyRulesetGetsTheWholeTableAndItsReadingIsStable) {
    const TableSnapshot made = make(wanted_table());
    ASSERT_TRUE(made.exists);
    for (const auto& [kind, name] :
         std::vector<std::pair<std::string, std::string>>{{"chain", "input"},
                                                          {"chain", "forward"},
                                                          {"map", "dispatch"},
                                                          {"map", "forward_dispatch"},
                                                          {"chain", "port_22"},
                                                          {"chain", "port_80"},
                                                          {"set", "valid_seq"},
                                                          {"set", "invalidated_seq"},
                                                          {"set", "allow_ipv4_22"},
                                                          {"set", "allow_ipv6_22"},
                                                          {"counter", "admitted_22"},
                                                          {"limit", "audit_22"}}) {
        EXPECT_TRUE(has(made, kind, name)) << kind << " " << name;
    }
    // The reading that comes back leaves out the numbers, which the kernel holds all the same.
    EXPECT_TRUE(made.valid.empty());
    const auto full = read_table(channel());
    ASSERT_TRUE(full);
    ASSERT_EQ(full->valid.size(), 1u);
    EXPECT_EQ(full->valid[0].port, 22);
    EXPECT_EQ(full->valid[0].seq, 1000u);
    EXPECT_GE(full->valid[0].timeout, 25u) << "seconds left, rounded up";
    EXPECT_LE(full->valid[0].timeout, 26u);
    EXPECT_EQ(closed_policy(made.objects.at({"chain", "port_80"})), Policy::Drop);
    EXPECT_EQ(dispatched_ports(made, "dispatch"), (std::set<std::uint16_t>{22, 80}));
    EXPECT_EQ(dispatched_ports(made, "forward_dispatch"), (std::set<std::uint16_t>{22}));

    // Read again, nothing differs: what the kernel lists of the daemon's own table compares equal
    // to itself, whatever nft version lists it.
    for (const auto& again : {read_reference(channel()), read_table(channel())}) {
        ASSERT_TRUE(again);
        EXPECT_TRUE(differing_objects(made, *again).empty());
    }
}

// Making the table anew, as every reload does, keeps the used numbers and counters it is given
// and the ports an earlier run left closed; it carries them in one transaction.
TEST_F(RulesetTest, AReplacedTableKeepsWhatItCarries) {
    make(wanted_table());
    nft("add element inet halvoran invalidated_seq { 22 . 7 timeout 40s }");
    const auto held = read_table(channel());
    ASSERT_TRUE(held);
    ASSERT_EQ(held->invalidated.size(), 1u);

    WantedTable without_80 = wanted_table();
    without_80.closed.clear();
    const TableSnapshot made = make(
        without_80,
        {held->invalidated, {{"admitted_22", {5, 300}}}, ports_left_closed(*held, without_80)});
    EXPECT_EQ(made.counters.at("admitted_22"), (CounterValues{5, 300}));
    const auto used = read_used_numbers(channel());
    ASSERT_TRUE(used);
    ASSERT_EQ(used->size(), 1u);
    EXPECT_EQ((*used)[0].seq, 7u);
    EXPECT_LE((*used)[0].timeout, 41u);
    EXPECT_EQ(closed_policy(made.objects.at({"chain", "port_80"})), Policy::Drop);
}

// A table of the version before, with two sets per port: its used numbers are carried and its
// closed ports kept.
TEST_F(RulesetTest, ATableOfTheEarlierLayoutGivesItsUsedNumbersAndClosedPorts) {
    ASSERT_EQ(testing::run({"nft", "-f", "-"}, R"(
        table inet halvoran {
            map dispatch { type inet_service : verdict; elements = { 22 : jump port_22, 80 : jump port_80 } }
            set valid_seq_22 { typeof tcp sequence; size 20; timeout 30s; gc-interval 60s; }
            set invalidated_seq_22 { typeof tcp sequence; size 20; timeout 30s; gc-interval 60s; elements = { 7 timeout 30s } }
            chain port_22 { tcp sequence @valid_seq_22 accept; drop; }
            chain port_80 { meta l4proto tcp reject with tcp reset; }
            chain input { type filter hook input priority filter + 20; policy accept; tcp dport vmap @dispatch; }
        })")
                  .status,
              0);
    const auto held = read_table(channel());
    ASSERT_TRUE(held);
    ASSERT_EQ(held->invalidated.size(), 1u);
    EXPECT_EQ(held->invalidated[0].port, 22);
    EXPECT_EQ(held->invalidated[0].seq, 7u);
    WantedTable only_22 = wanted_table();
    only_22.closed.clear();
    EXPECT_EQ(ports_left_closed(*held, only_22),
              (std::vector<ClosedPort>{{80, Policy::Reject, false}}));
}

// A number that the daemon did not publish leaves the valid set; one that expired in between
// does not fail the batch. (What other processes change in the table's objects is found and
// repaired by the daemon in daemon_test's table of weakenings.)
TEST_F(RulesetTest, ForeignNumbersLeaveTheValidSet) {
    make(wanted_table());
    nft("add element inet halvoran valid_seq { 22 . 5555 timeout 100s }");
    const auto fixed = run(channel(), plan_number_fixes({{{22, 5555, 0}, {22, 6666, 0}}, {}, {}}));
    ASSERT_TRUE(fixed) << fixed.error().text();
    EXPECT_FALSE(testing::holds("valid_seq", 22, 5555));
    EXPECT_FALSE(testing::holds("valid_seq", 22, 6666));
    EXPECT_TRUE(testing::holds("valid_seq", 22, 1000));
}

// One transaction: a refused part leaves everything as it was, and the error shows no number.
TEST_F(RulesetTest, ARefusedTransactionChangesNothing) {
    const TableSnapshot before = make(wanted_table());
    WantedTable broken = wanted_table();
    broken.open[0].live = {{22, 2000, 35}};
    broken.open[0].allow = Sources{{"not-an-address"}, {}};
    const auto held = read_table(channel());
    ASSERT_TRUE(held);
    const auto refused = make_table(channel(), broken, {}, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text().find("2000"), std::string::npos) << refused.error().text();
    const auto after = read_table(channel());
    ASSERT_TRUE(after);
    EXPECT_TRUE(differing_objects(before, *after).empty());
    EXPECT_TRUE(testing::holds("valid_seq", 22, 1000));
}

// A table that somebody deleted first is gone as asked: an exit right after that succeeds.
TEST_F(RulesetTest, TeardownDeletesEverythingAndAMissingTableIsNoError) {
    make(wanted_table());
    ASSERT_TRUE(teardown_table(channel()));
    const auto gone = read_table(channel());
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->exists);
    const auto again = teardown_table(channel());
    EXPECT_TRUE(again) << again.error().text();
}

// A table with one flag is what nft 1.0.6 lists garbled. Another table's flag does not keep the
// daemon from reading its own; its own table found dormant, which runs none of its rules, is
// read awake, with the flag it had.
TEST_F(RulesetTest, DormantTablesDoNotKeepTheTableFromBeingRead) {
    const TableSnapshot before = make(wanted_table());
    nft("add table inet other { flags dormant; }");
    const auto beside = read_table(channel());
    ASSERT_TRUE(beside) << beside.error().text();
    EXPECT_TRUE(differing_objects(before, *beside).empty());

    nft("add table inet halvoran { flags dormant; }");
    const auto dormant = read_table(channel());
    ASSERT_TRUE(dormant) << dormant.error().text();
    EXPECT_EQ(differing_objects(before, *dormant), (std::vector<ObjectKey>{{"table", ""}}));
    const auto awake = read_table(channel());
    ASSERT_TRUE(awake) << awake.error().text();
    EXPECT_TRUE(differing_objects(before, *awake).empty());
}

}  // namespace
}  // namespace halvoran
