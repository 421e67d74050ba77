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
                             rules({"tcp dport vmap @dispatch"})};
    state.chains["forward"] = {
        "type filter hook forward priority 20; policy accept;",
        rules({"meta l4proto tcp ct original proto-dst vmap @forward_dispatch"})};
    state.maps["dispatch"] = {"type inet_service : verdict",
                              ListedElements{{"22", "jump port_22"}, {"80", "jump port_80"}}};
    state.maps["forward_dispatch"] = {"type inet_service : verdict",
                                      ListedElements{{"22", "jump port_22"}}};
    state.chains["port_22"] = {std::nullopt, rules(open_rules({22, Policy::Reject}))};
    state.chains["port_80"] = {std::nullopt, rules(closed_rules(Policy::Drop))};
    state.sets["valid_seq_22"] = state.sets["invalidated_seq_22"] = sequence_set(20, 50);
    return state;
}

TEST(TablePlanTest, EmptyRulesetGetsEverythingInOneTransaction) {
    const TablePlan plan = plan_table(TableState{}, wanted(), {});
    EXPECT_THAT(plan.findings, ElementsAre("table inet halvoran is missing"));
    EXPECT_EQ(
        plan.batch,
        "add table inet halvoran\n"
        "add chain inet halvoran input { type filter hook input priority filter + 20; "
        "policy accept; }\n"
        "add map inet halvoran dispatch { type inet_service : verdict; }\n"
        "add chain inet halvoran forward { type filter hook forward priority filter + 20; "
        "policy accept; }\n"
        "add map inet halvoran forward_dispatch { type inet_service : verdict; }\n"
        "add chain inet halvoran port_22\n"
        "flush chain inet halvoran port_22\n"
        "add set inet halvoran valid_seq_22 { typeof tcp sequence; size 20; timeout 50s; "
        "gc-interval 100s; }\n"
        "add set inet halvoran invalidated_seq_22 { typeof tcp sequence; size 20; timeout "
        "50s; gc-interval 100s; }\n"
        "add element inet halvoran valid_seq_22 { 11 timeout 40s, 12 timeout 5s }\n"
        "add rule inet halvoran port_22 ct state established accept\n"
        "add rule inet halvoran port_22 tcp sequence @invalidated_seq_22 reject with tcp reset\n"
        "add rule inet halvoran port_22 tcp sequence @valid_seq_22 add @invalidated_seq_22 "
        "{ tcp sequence } accept\n"
        "add rule inet halvoran port_22 meta l4proto tcp reject with tcp reset\n"
        "add chain inet halvoran port_80\n"
        "flush chain inet halvoran port_80\n"
        "add rule inet halvoran port_80 drop\n"
        "add element inet halvoran dispatch { 22 : jump port_22, 80 : jump port_80 }\n"
        "add rule inet halvoran input tcp dport vmap @dispatch\n"
        "add element inet halvoran forward_dispatch { 22 : jump port_22 }\n"
        "add rule inet halvoran forward meta l4proto tcp ct original proto-dst vmap "
        "@forward_dispatch\n");
}

// Applying again keeps the sets, and with them the used numbers, and the dispatch rules; the
// valid set and the maps are refilled and the chains are rewritten, all in one transaction.
TEST(TablePlanTest, CurrentTableFindsNothingAndKeepsSetsAndDispatchRules) {
    const TablePlan plan = plan_table(current(), wanted(), {});
    EXPECT_THAT(plan.findings, IsEmpty());
    EXPECT_EQ(
        plan.batch,
        "add table inet halvoran\n"
        "flush map inet halvoran dispatch\n"
        "flush map inet halvoran forward_dispatch\n"
        "add chain inet halvoran port_22\n"
        "flush chain inet halvoran port_22\n"
        "flush set inet halvoran valid_seq_22\n"
        "add element inet halvoran valid_seq_22 { 11 timeout 40s, 12 timeout 5s }\n"
        "add rule inet halvoran port_22 ct state established accept\n"
        "add rule inet halvoran port_22 tcp sequence @invalidated_seq_22 reject with tcp reset\n"
        "add rule inet halvoran port_22 tcp sequence @valid_seq_22 add @invalidated_seq_22 "
        "{ tcp sequence } accept\n"
        "add rule inet halvoran port_22 meta l4proto tcp reject with tcp reset\n"
        "add chain inet halvoran port_80\n"
        "flush chain inet halvoran port_80\n"
        "add rule inet halvoran port_80 drop\n"
        "add element inet halvoran dispatch { 22 : jump port_22, 80 : jump port_80 }\n"
        "add element inet halvoran forward_dispatch { 22 : jump port_22 }\n");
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
         "add rule inet halvoran input tcp dport vmap @dispatch"},
        {"input chain made dropping",
         [](TableState& s) {
             s.chains.at("input").hook = "type filter hook input priority 20; policy drop;";
         },
         {"chain input is declared as \"type filter hook input priority 20; policy drop;\""},
         "delete chain inet halvoran input\nadd chain inet halvoran input"},
        {"rule added before the dispatch rule",
         [&](TableState& s) {
             rules(s, "input").insert(rules(s, "input").begin(), rule("accept", 7));
         },
         {"chain input holds a rule that does not belong: accept"},
         "delete rule inet halvoran input handle 7\n"},
        {"rule that jumps to another port's chain",
         [&](TableState& s) { rules(s, "input").push_back(rule("tcp dport 22 jump port_80", 8)); },
         {"chain input holds a rule that does not belong: tcp dport 22 jump port_80"},
         "delete rule inet halvoran input handle 8\n"},
        {"dispatch rule deleted",
         [&](TableState& s) { rules(s, "input").clear(); },
         {"chain input does not dispatch through map dispatch"},
         "add rule inet halvoran input tcp dport vmap @dispatch"},
        {"dispatch rule twice",
         [&](TableState& s) { rules(s, "input").push_back(rule("tcp dport vmap @dispatch", 9)); },
         {"chain input holds its dispatch rule 2 times"},
         "delete rule inet halvoran input handle 9\n"},
        {"element deleted",
         [](TableState& s) { s.maps.at("dispatch").elements->erase("22"); },
         {"map dispatch does not dispatch port 22"},
         "flush map inet halvoran dispatch\n"},
        {"element that accepts",
         [](TableState& s) { (*s.maps.at("dispatch").elements)["22"] = "accept"; },
         {"map dispatch holds an element that does not belong: 22 : accept"},
         "add element inet halvoran dispatch { 22 : jump port_22, 80 : jump port_80 }\n"},
        {"element for a port that is not forwarded",
         [](TableState& s) { (*s.maps.at("forward_dispatch").elements)["80"] = "jump port_80"; },
         {"map forward_dispatch dispatches port 80"},
         "add element inet halvoran forward_dispatch { 22 : jump port_22 }\n"},
        {"map deleted",
         [](TableState& s) { s.maps.erase("forward_dispatch"); },
         {"map forward_dispatch is missing"},
         "add map inet halvoran forward_dispatch { type inet_service : verdict; }\n"},
        {"map of another type",
         [](TableState& s) { s.maps.at("dispatch").type = "type inet_service : ipv4_addr"; },
         {"map dispatch is declared as \"type inet_service : ipv4_addr\""},
         "delete rule inet halvoran input handle 100\n"
         "delete map inet halvoran dispatch\n"
         "add map inet halvoran dispatch { type inet_service : verdict; }\n"},
        {"port chain flushed",
         [&](TableState& s) { rules(s, "port_22").clear(); },
         {"chain port_22 is empty"},
         "add rule inet halvoran port_22 meta l4proto tcp reject with tcp reset\n"},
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
         {"chain port_22 lacks the rule \"meta l4proto tcp reject with tcp reset\""},
         "add rule inet halvoran port_22 meta l4proto tcp reject with tcp reset\n"},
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
                          // Room for the used numbers on top: the set may be smaller than before.
                          "add set inet halvoran invalidated_seq_22 { typeof tcp sequence; size "
                          "22; timeout 50s; gc-interval 100s; }\n"
                          "add element inet halvoran invalidated_seq_22 { 11 timeout 29s, 99 "
                          "timeout 3s }\n"
                          "add element inet halvoran valid_seq_22 {"));
    EXPECT_THAT(plan.batch, Not(HasSubstr("flush set inet halvoran valid_seq_22")));
}

// A set with room for more numbers than wanted serves as it is: making an invalidated set anew
// could lose a number used in between.
TEST(TablePlanTest, LargerSetsAreKept) {
    TableState state = current();
    state.sets["valid_seq_22"] = state.sets["invalidated_seq_22"] = sequence_set(64, 50);
    EXPECT_THAT(sets_to_carry(state, wanted()), IsEmpty());
    const TablePlan plan = plan_table(state, wanted(), {});
    EXPECT_THAT(plan.findings, IsEmpty());
    EXPECT_THAT(plan.batch, Not(HasSubstr("add set")));
}

TEST(TablePlanTest, RemovedPortLosesItsElementsChainAndSets) {
    WantedTable removal{{}, {{80, Policy::Drop}}, {22}};
    const TablePlan plan = plan_table(current(), removal, {});
    EXPECT_THAT(plan.batch, HasSubstr("flush map inet halvoran dispatch\n"
                                      "flush map inet halvoran forward_dispatch\n"
                                      "flush chain inet halvoran port_22\n"
                                      "delete chain inet halvoran port_22\n"
                                      "delete set inet halvoran valid_seq_22\n"
                                      "delete set inet halvoran invalidated_seq_22\n"));
    EXPECT_THAT(plan.batch,
                HasSubstr("add element inet halvoran dispatch { 80 : jump port_80 }\n"));
    EXPECT_THAT(plan.batch, Not(HasSubstr("add element inet halvoran forward_dispatch")));
    EXPECT_THAT(plan.findings, IsEmpty());
}

// A port that an earlier run left closed stays dispatched to its closed chain, also when the
// map has to be refilled, and also when an earlier version dispatched it by a rule of its own.
TEST(TablePlanTest, PortsLeftClosedStayDispatched) {
    TableState state = current();
    (*state.maps.at("dispatch").elements)["9"] = "jump port_9";
    state.chains.at("input").rules.push_back({"tcp dport 10 jump port_10", 50});
    state.chains.at("forward").rules.push_back(
        {"meta l4proto tcp ct original proto-dst 10 jump port_10", 51});
    state.chains["port_9"] = {std::nullopt, {{"drop", 52}}};
    state.chains["port_10"] = {std::nullopt, {{"drop", 53}}};
    const TablePlan plan = plan_table(state, wanted(), {});
    EXPECT_THAT(plan.findings, IsEmpty());
    EXPECT_THAT(plan.batch, HasSubstr("delete rule inet halvoran input handle 50\n"));
    EXPECT_THAT(plan.batch,
                HasSubstr("add element inet halvoran dispatch { 9 : jump port_9, "
                          "10 : jump port_10, 22 : jump port_22, 80 : jump port_80 }\n"));
    EXPECT_THAT(plan.batch, HasSubstr("add element inet halvoran forward_dispatch { 10 : jump "
                                      "port_10, 22 : jump port_22 }\n"));
}

// Without audit and allow list, the port's chain is what it always was, byte for byte.
TEST(PortChainTest, WithoutAuditOrAllowListTheChainIsUnchanged) {
    EXPECT_EQ(
        open_rules({22, Policy::Drop}),
        (std::vector<std::string>{
            "ct state established accept", "tcp sequence @invalidated_seq_22 drop",
            "tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } accept", "drop"}));
}

// The sources are checked before the number; refused SYNs are logged by rules of their own in
// front of the rules that refuse them, so that the limit never lets one through.
TEST(PortChainTest, AuditedRulesCountAndLogEveryOutcome) {
    EXPECT_EQ(
        open_rules({22, Policy::Drop, Audit::All, true, 7411}),
        (std::vector<std::string>{
            "ct state established accept",
            "ip saddr != @allow_ipv4_22 limit name \"audit_22\" log prefix \"halvoran 22 outside\" "
            "group 7411",
            "meta l4proto tcp ip saddr != @allow_ipv4_22 counter name \"refused_22\" drop",
            "ip6 saddr != @allow_ipv6_22 limit name \"audit_22\" log prefix \"halvoran 22 "
            "outside\" group 7411",
            "meta l4proto tcp ip6 saddr != @allow_ipv6_22 counter name \"refused_22\" drop",
            "tcp sequence @invalidated_seq_22 limit name \"audit_22\" log prefix \"halvoran 22 "
            "used\" group 7411",
            "tcp sequence @invalidated_seq_22 counter name \"replayed_22\" drop",
            "tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } counter name "
            "\"admitted_22\" log prefix \"halvoran 22 admitted\" group 7411 accept",
            "tcp flags syn / fin,syn,rst,ack counter name \"refused_22\" limit name \"audit_22\" "
            "log prefix \"halvoran 22 refused\" group 7411",
            "drop"}));
    EXPECT_EQ(open_rules({22, Policy::Reject, Audit::Admitted, false, 7411}),
              (std::vector<std::string>{
                  "ct state established accept",
                  "tcp sequence @invalidated_seq_22 counter name \"replayed_22\" reject with tcp "
                  "reset",
                  "tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } counter "
                  "name \"admitted_22\" log prefix \"halvoran 22 admitted\" group 7411 accept",
                  "tcp flags syn / fin,syn,rst,ack counter name \"refused_22\"",
                  "meta l4proto tcp reject with tcp reset"}));
    for (const AuditRule rule :
         {AuditRule::Admitted, AuditRule::Used, AuditRule::Refused, AuditRule::Outside}) {
        const auto logged = logged_rule(log_prefix(65535, rule));
        ASSERT_TRUE(logged);
        EXPECT_EQ(logged->port, 65535);
        EXPECT_EQ(logged->rule, rule);
    }
    EXPECT_FALSE(logged_rule("halvoran 22 opened"));
    EXPECT_FALSE(logged_rule("other 22 used"));
}

// Port 22 audited with `all`, allowed from 10.0.0.0/8 and no IPv6 source.
WantedTable audited() {
    WantedTable table = wanted();
    table.open[0].audit = Audit::All;
    table.open[0].allow = AllowedSources{{"10.0.0.0/8"}, {}};
    table.nflog_group = 7411;
    return table;
}

TableState audited_current() {
    TableState state = current();
    std::vector<ListedRule> rules;
    for (const std::string& text : open_rules({22, Policy::Reject, Audit::All, true, 7411})) {
        rules.push_back({text, 300 + rules.size()});
    }
    state.chains["port_22"].rules = rules;
    state.counters = {{"admitted_22", 5}, {"replayed_22", 1}, {"refused_22", 9}};
    state.limits = {{"audit_22", "rate 10/second burst 20 packets"}};
    SetProperties ipv4;
    ipv4.type = "ipv4_addr";
    ipv4.flags = "interval";
    SetProperties ipv6 = ipv4;
    ipv6.type = "ipv6_addr";
    state.sets["allow_ipv4_22"] = ipv4;
    state.sets["allow_ipv6_22"] = ipv6;
    state.addresses = {{"allow_ipv4_22", {"10.0.0.0/8"}}, {"allow_ipv6_22", {}}};
    return state;
}

// Counters, limit and sets come before the rules that use them; counters are kept, as they count
// since the table was made.
TEST(TablePlanTest, AnAuditedPortGetsItsObjectsAndKeepsItsCounters) {
    const TablePlan fresh = plan_table(TableState{}, audited(), {});
    const auto at = [&](const std::string& line) { return fresh.batch.find(line + "\n"); };
    for (const std::string line :
         {"add counter inet halvoran admitted_22", "add counter inet halvoran refused_22",
          "add limit inet halvoran audit_22 { rate 10/second burst 20 packets; }",
          "add set inet halvoran allow_ipv4_22 { type ipv4_addr; flags interval; }",
          "add element inet halvoran allow_ipv4_22 { 10.0.0.0/8 }",
          "add set inet halvoran allow_ipv6_22 { type ipv6_addr; flags interval; }"}) {
        ASSERT_NE(at(line), std::string::npos) << line << "\n" << fresh.batch;
        EXPECT_LT(at(line), at("add rule inet halvoran port_22 ct state established accept"));
    }

    const TablePlan again = plan_table(audited_current(), audited(), {});
    EXPECT_THAT(again.findings, IsEmpty());
    EXPECT_THAT(again.batch, Not(HasSubstr("counter inet halvoran")));
    EXPECT_THAT(again.batch, Not(HasSubstr("limit inet halvoran")));
    EXPECT_THAT(again.batch, HasSubstr("flush set inet halvoran allow_ipv4_22\n"
                                       "add element inet halvoran allow_ipv4_22 { 10.0.0.0/8 }\n"));
}

TEST(TablePlanTest, EveryWeakeningOfAnAuditedPortIsFoundAndUndone) {
    using Change = std::function<void(TableState&)>;
    const struct {
        const char* what;
        Change change;
        std::string finding;
        std::string undo;
    } cases[] = {
        {"counter deleted", [](TableState& s) { s.counters.erase("replayed_22"); },
         "counter replayed_22 is missing", "add counter inet halvoran replayed_22\n"},
        {"limit raised",
         [](TableState& s) { s.limits["audit_22"] = "rate 1000/second burst 20 packets"; },
         "limit audit_22 is \"rate 1000/second burst 20 packets\"",
         "delete limit inet halvoran audit_22\nadd limit inet halvoran audit_22"},
        {"source added", [](TableState& s) { s.addresses["allow_ipv6_22"] = {"::/0"}; },
         "set allow_ipv6_22 holds other sources than the allowed ones",
         "flush set inet halvoran allow_ipv6_22\n"},
        {"allow set deleted", [](TableState& s) { s.sets.erase("allow_ipv4_22"); },
         "set allow_ipv4_22 is missing",
         "add set inet halvoran allow_ipv4_22 { type ipv4_addr; flags interval; }\n"},
    };
    for (const auto& c : cases) {
        TableState state = audited_current();
        c.change(state);
        const TablePlan plan = plan_table(state, audited(), {});
        EXPECT_THAT(plan.findings, ElementsAre(c.finding)) << c.what;
        EXPECT_THAT(plan.batch, HasSubstr(c.undo)) << c.what;
    }
}

// A port that is no longer audited, or is removed, loses the objects its rules used.
TEST(TablePlanTest, ObjectsGoWithTheAudit) {
    for (const WantedTable& table : {wanted(), WantedTable{{}, {{80, Policy::Drop}}, {22}}}) {
        const TablePlan plan = plan_table(audited_current(), table, {});
        for (const std::string line :
             {"delete counter inet halvoran admitted_22", "delete limit inet halvoran audit_22",
              "delete set inet halvoran allow_ipv4_22", "delete set inet halvoran allow_ipv6_22"}) {
            EXPECT_THAT(plan.batch, HasSubstr(line + "\n"));
        }
    }
}

TEST(DispatchTest, OnlyAPortThatJumpsToItsOwnChainIsDispatched) {
    const struct {
        const char* key;
        const char* verdict;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"22", "jump port_22", 22},
        {"65535", "jump port_65535", 65535},
        {"22", "jump port_80", {}},
        {"022", "jump port_22", {}},
        {"65536", "jump port_65536", {}},
        {"22", "goto port_22", {}},
        {"22", "accept", {}},
        {"22-23", "jump port_22", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(dispatched_port(c.key, c.verdict), c.port) << c.key;

    EXPECT_EQ(rule_dispatched_port(input_dispatcher, "tcp dport 22 jump port_22"), 22);
    EXPECT_EQ(rule_dispatched_port(input_dispatcher, "tcp dport 22 counter jump port_22"),
              std::nullopt);
    EXPECT_EQ(rule_dispatched_port(forward_dispatcher,
                                   "meta l4proto tcp ct original proto-dst 8080 jump port_8080"),
              8080);
    EXPECT_EQ(rule_dispatched_port(forward_dispatcher, "tcp dport 8080 jump port_8080"),
              std::nullopt);
}

}  // namespace
}  // namespace halvoran
