// Planning the transaction that brings the table to what the daemon wants, and what it finds.
#include "daemon/nftables/table_plan.h"

#include <functional>

#include <gmock/gmock.h>

#include "daemon/nftables/port_chain.h"

namespace halvoran {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Port 22 open with two live numbers and protected where it is forwarded too, port 80 closed.
WantedTable wanted() {
    return {{{22, Policy::Reject, 50, 20, {{11, 40}, {12, 5}}, true}}, {{80, Policy::Drop}}, {}};
}

// The table exactly as wanted, as nft would list it back.
TableState current() {
    TableState state;
    state.exists = true;
    std::uint64_t handle = 100;
    const auto rules = [&](const std::vector<std::string>& texts) {
        std::vector<ListedRule> listed;
        for (const auto& text : texts) listed.push_back({text, handle++});
        return listed;
    };
    state.chains["input"] = {"type filter hook input priority 20; policy accept;",
                             rules({"tcp dport 22 jump port_22", "tcp dport 80 jump port_80"})};
    state.chains["forward"] = {"type filter hook forward priority 20; policy accept;",
                               rules({"meta l4proto tcp ct original proto-dst 22 jump port_22"})};
    state.chains["port_22"] = {std::nullopt, rules(open_rules(22, Policy::Reject))};
    state.chains["port_80"] = {std::nullopt, rules(closed_rules(Policy::Drop))};
    state.sets["valid_seq_22"] = state.sets["invalidated_seq_22"] = sequence_set(20, 50);
    return state;
}

TEST(TablePlanTest, EmptyRulesetGetsEverythingInOneTransaction) {
    const TablePlan plan = plan_table(TableState{}, wanted(), {});
    EXPECT_THAT(plan.findings, ElementsAre("table inet halvoran is missing"));
    EXPECT_EQ(plan.batch,
              "add table inet halvoran\n"
              "add chain inet halvoran input { type filter hook input priority filter + 20; "
              "policy accept; }\n"
              "add chain inet halvoran forward { type filter hook forward priority filter + 20; "
              "policy accept; }\n"
              "add chain inet halvoran port_22\n"
              "flush chain inet halvoran port_22\n"
              "add set inet halvoran valid_seq_22 { typeof tcp sequence; size 20; timeout 50s; "
              "gc-interval 100s; }\n"
              "add set inet halvoran invalidated_seq_22 { typeof tcp sequence; size 20; timeout "
              "50s; gc-interval 100s; }\n"
              "add element inet halvoran valid_seq_22 { 11 timeout 40s, 12 timeout 5s }\n"
              "add rule inet halvoran port_22 ct state established accept\n"
              "add rule inet halvoran port_22 tcp sequence @invalidated_seq_22 reject\n"
              "add rule inet halvoran port_22 tcp sequence @valid_seq_22 add @invalidated_seq_22 "
              "{ tcp sequence } accept\n"
              "add rule inet halvoran port_22 reject\n"
              "add rule inet halvoran input tcp dport 22 jump port_22\n"
              "add rule inet halvoran forward meta l4proto tcp ct original proto-dst 22 jump "
              "port_22\n"
              "add chain inet halvoran port_80\n"
              "flush chain inet halvoran port_80\n"
              "add rule inet halvoran port_80 drop\n"
              "add rule inet halvoran input tcp dport 80 jump port_80\n");
}

// Applying again keeps the sets, and with them the used numbers, and the dispatch rules; the
// valid set is refilled and the chains are rewritten.
TEST(TablePlanTest, CurrentTableFindsNothingAndKeepsSetsAndDispatchRules) {
    const TablePlan plan = plan_table(current(), wanted(), {});
    EXPECT_THAT(plan.findings, IsEmpty());
    EXPECT_EQ(plan.batch,
              "add table inet halvoran\n"
              "add chain inet halvoran port_22\n"
              "flush chain inet halvoran port_22\n"
              "flush set inet halvoran valid_seq_22\n"
              "add element inet halvoran valid_seq_22 { 11 timeout 40s, 12 timeout 5s }\n"
              "add rule inet halvoran port_22 ct state established accept\n"
              "add rule inet halvoran port_22 tcp sequence @invalidated_seq_22 reject\n"
              "add rule inet halvoran port_22 tcp sequence @valid_seq_22 add @invalidated_seq_22 "
              "{ tcp sequence } accept\n"
              "add rule inet halvoran port_22 reject\n"
              "add chain inet halvoran port_80\n"
              "flush chain inet halvoran port_80\n"
              "add rule inet halvoran port_80 drop\n");
    EXPECT_THAT(sets_to_carry(current(), wanted()), IsEmpty());
}

// What another process may do to the table, and what the plan then says and does about it.
TEST(TablePlanTest, EveryWeakeningIsFoundAndUndone) {
    using Change = std::function<void(TableState&)>;
    const auto rules = [](TableState& s, const char* chain) -> std::vector<ListedRule>& {
        return s.chains.at(chain).rules;
    };
    const auto rule = [](const char* text, std::uint64_t handle) {
        return ListedRule{text, handle};
    };
    const struct {
        const char* what;
        Change change;
        std::vector<std::string> findings;
        std::string undo;  // a line of the batch
    } cases[] = {
        {"table deleted",
         [](TableState& s) { s = TableState{}; },
         {"table inet halvoran is missing"},
         "add chain inet halvoran input {"},
        {"input chain deleted",
         [](TableState& s) { s.chains.erase("input"); },
         {"chain input is missing"},
         "add rule inet halvoran input tcp dport 80 jump port_80"},
        {"input chain made dropping",
         [](TableState& s) {
             s.chains.at("input").hook = "type filter hook input priority 20; policy drop;";
         },
         {"chain input is declared as \"type filter hook input priority 20; policy drop;\""},
         "delete chain inet halvoran input\nadd chain inet halvoran input"},
        {"rule added before the dispatch rules",
         [&](TableState& s) {
             rules(s, "input").insert(rules(s, "input").begin(), rule("accept", 7));
         },
         {"chain input holds a rule that does not belong: accept"},
         "delete rule inet halvoran input handle 7\n"},
        {"dispatch rule to another port's chain",
         [&](TableState& s) { rules(s, "input").push_back(rule("tcp dport 22 jump port_80", 8)); },
         {"chain input holds a rule that does not belong: tcp dport 22 jump port_80"},
         "delete rule inet halvoran input handle 8\n"},
        {"dispatch rule deleted",
         [&](TableState& s) { rules(s, "input").erase(rules(s, "input").begin()); },
         {"chain input does not dispatch port 22"},
         "add rule inet halvoran input tcp dport 22 jump port_22"},
        {"dispatch rule twice",
         [&](TableState& s) { rules(s, "input").push_back(rule("tcp dport 22 jump port_22", 9)); },
         {"chain input dispatches port 22 2 times"},
         "delete rule inet halvoran input handle 9\n"},
        {"port chain flushed",
         [&](TableState& s) { rules(s, "port_22").clear(); },
         {"chain port_22 is empty"},
         "add rule inet halvoran port_22 reject\n"},
        {"port chain deleted",
         [](TableState& s) { s.chains.erase("port_22"); },
         {"chain port_22 is missing"},
         "add chain inet halvoran port_22\n"},
        {"accept inserted",
         [&](TableState& s) {
             rules(s, "port_22").insert(rules(s, "port_22").begin(), {"accept", 3});
         },
         {"chain port_22 holds a rule that does not belong: accept"},
         "flush chain inet halvoran port_22\n"},
        {"policy rule deleted",
         [&](TableState& s) { rules(s, "port_22").pop_back(); },
         {"chain port_22 lacks the rule \"reject\""},
         "add rule inet halvoran port_22 reject\n"},
        {"closed port opened",
         [&](TableState& s) { rules(s, "port_80") = {rule("accept", 4)}; },
         {"chain port_80 holds a rule that does not belong: accept",
          "chain port_80 lacks the rule \"drop\""},
         "add rule inet halvoran port_80 drop\n"},
        {"valid set deleted",
         [](TableState& s) { s.sets.erase("valid_seq_22"); },
         {"set valid_seq_22 is missing"},
         "add set inet halvoran valid_seq_22 {"},
    };
    for (const auto& c : cases) {
        TableState state = current();
        c.change(state);
        const TablePlan plan = plan_table(state, wanted(), {});
        EXPECT_EQ(plan.findings, c.findings) << c.what;
        EXPECT_THAT(plan.batch, HasSubstr(c.undo)) << c.what;
    }
}

// A set with other properties is made anew; the numbers used so far go into the new
// invalidated set with the time they have left, so they stay refused.
TEST(TablePlanTest, RecreatedInvalidatedSetGetsItsUsedNumbers) {
    TableState state = current();
    state.sets["valid_seq_22"] = state.sets["invalidated_seq_22"] = sequence_set(8, 30);
    EXPECT_EQ(sets_to_carry(state, wanted()),
              (std::vector<std::pair<std::string, std::uint64_t>>{{"invalidated_seq_22", 30}}));

    const TablePlan plan =
        plan_table(state, wanted(), {{"invalidated_seq_22", {{11, 29}, {99, 3}}}});
    EXPECT_THAT(plan.findings,
                ElementsAre("set valid_seq_22 has typeof tcp sequence, size 8, timeout 30s, "
                            "gc-interval 60s",
                            "set invalidated_seq_22 has typeof tcp sequence, size 8, timeout "
                            "30s, gc-interval 60s"));
    EXPECT_THAT(plan.batch,
                HasSubstr("flush chain inet halvoran port_22\n"
                          "delete set inet halvoran valid_seq_22\n"
                          "add set inet halvoran valid_seq_22 { typeof tcp sequence; size 20; "
                          "timeout 50s; gc-interval 100s; }\n"
                          "delete set inet halvoran invalidated_seq_22\n"
                          "add set inet halvoran invalidated_seq_22 { typeof tcp sequence; size "
                          "20; timeout 50s; gc-interval 100s; }\n"
                          "add element inet halvoran invalidated_seq_22 { 11 timeout 29s, 99 "
                          "timeout 3s }\n"
                          "add element inet halvoran valid_seq_22 {"));
    EXPECT_THAT(plan.batch, Not(HasSubstr("flush set inet halvoran valid_seq_22")));
}

TEST(TablePlanTest, RemovedPortLosesDispatchRuleChainAndSets) {
    WantedTable removal{{}, {{80, Policy::Drop}}, {22}};
    const TablePlan plan = plan_table(current(), removal, {});
    EXPECT_THAT(plan.batch, HasSubstr("delete rule inet halvoran input handle 100\n"
                                      "delete rule inet halvoran forward handle 102\n"
                                      "flush chain inet halvoran port_22\n"
                                      "delete chain inet halvoran port_22\n"
                                      "delete set inet halvoran valid_seq_22\n"
                                      "delete set inet halvoran invalidated_seq_22\n"));
    EXPECT_THAT(plan.findings, IsEmpty());
}

// A port that an earlier run left closed keeps its dispatch rule, even when the input chain
// has to be made anew.
TEST(TablePlanTest, PortsLeftClosedStayDispatched) {
    TableState state = current();
    state.chains.at("input").rules.push_back({"tcp dport 9 jump port_9", 50});
    state.chains["port_9"] = {std::nullopt, {{"drop", 51}}};
    EXPECT_THAT(plan_table(state, wanted(), {}).batch, Not(HasSubstr("handle 50")));

    state.chains.at("input").hook = "type filter hook input priority 0; policy accept;";
    EXPECT_THAT(plan_table(state, wanted(), {}).batch,
                HasSubstr("add chain inet halvoran input { type filter hook input priority "
                          "filter + 20; policy accept; }\n"
                          "add rule inet halvoran input tcp dport 9 jump port_9\n"));
}

TEST(DispatchRuleTest, OnlyTheExactRuleDispatchesAPort) {
    const struct {
        const char* rule;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"tcp dport 22 jump port_22", 22},       {"tcp dport 65535 jump port_65535", 65535},
        {"tcp dport 22 jump port_80", {}},       {"tcp dport 022 jump port_22", {}},
        {"tcp dport 65536 jump port_65536", {}}, {"tcp dport 22 counter jump port_22", {}},
        {"tcp dport 22 jump port_22 ", {}},      {"udp dport 22 jump port_22", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(dispatched_port(c.rule), c.port) << c.rule;

    EXPECT_EQ(forward_dispatched_port("meta l4proto tcp ct original proto-dst 8080 jump port_8080"),
              8080);
    EXPECT_EQ(forward_dispatched_port("meta l4proto tcp ct original proto-dst 8080 jump port_80"),
              std::nullopt);
    EXPECT_EQ(forward_dispatched_port("tcp dport 8080 jump port_8080"), std::nullopt);
}

}  // namespace
}  // namespace halvoran
