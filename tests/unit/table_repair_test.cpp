// Restoring in place what another process changed in the daemon's table: what each change is
// found as, and the batch that undoes it.
#include "daemon/nftables/table_repair.h"

#include <functional>

#include <gmock/gmock.h>

#include "tests/unit/small_table.h"

namespace halvoran {
namespace {

using testing::dispatch_elements;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::port_22_rules;
using testing::small_wanted;

// Each test starts from a snapshot of the table as it should be, changes a copy the way another
// process might, and has the difference planned as a repair.
class PlanRepairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto read = read_snapshot(testing::small_listing);
        // A fatal failure in SetUp keeps the test body from running, so no test works on an empty
        // reference.
        ASSERT_TRUE(read) << read.error();
        reference = std::move(*read);
    }

    nlohmann::json& object(TableSnapshot& snapshot, const char* kind, const char* name) {
        // at() throws for an object that is not there, so a misspelt name fails the test;
        // operator[] would quietly add a new object and change what the case is about.
        return snapshot.objects.at({kind, name});
    }

    // The repair of `current` against the reference, for the objects that differ.
    std::optional<Repair> repair(const TableSnapshot& current) {
        // differing_objects() only names what differs. The planner looks up in both snapshots
        // whether an object is missing, foreign or changed.
        return plan_repair(small_wanted(), differing_objects(reference, current), reference,
                           current);
    }

    TableSnapshot reference;
};

// The nested braces build an object whose "expr" is an array of one object,
// {"expr":[{"accept":null}]}, the text that the first case expects in its finding.
const nlohmann::json accept_rule = {{"expr", {{{"accept", nullptr}}}}};

// What another process may do to the table that can be undone in place, what the daemon then
// finds, and the batch that undoes it. Whatever the kernel would not let it do alone comes with
// what it must do first (a counter, a map or a chain in use cannot be deleted).
TEST_F(PlanRepairTest, EveryWeakeningIsFoundAndUndoneInPlace) {
    using Change = std::function<void(TableSnapshot&)>;
    // The return type must be spelled out as a reference: with a deduced one the lambda would
    // return a copy, and the changes below would not reach the snapshot.
    const auto elements = [&](TableSnapshot& s, const char* map) -> nlohmann::json& {
        return object(s, "map", map)["elem"];
    };
    // Left as written: clang-format 14 and 19 lay its short lambdas out differently.
    // clang-format off
    const struct {
        const char* what;
        Change change;
        // Ordered by kind and then by name, as in chain port_80, map dispatch, map
        // forward_dispatch, whatever the order of the changes.
        std::vector<std::string> findings;
        // Compared as a whole, since order matters: flushes and deletions come first, then
        // objects, then the rules and elements that refer to them. How much is redone depends on
        // the change. An allow set with other elements is only flushed and filled again, but an
        // exempt set declared otherwise must be deleted, which needs port_22 flushed first and its
        // rules written again afterwards.
        std::string batch;
    } cases[] = {
        {"a rule slipped into a port chain",
         [&](TableSnapshot& s) {
             // Put first, the rule would accept packets before the chain's own rules see them. As
             // the order of rules counts, the repair writes the whole chain again instead of
             // removing one rule.
             auto& rules = object(s, "chain", "port_22")["rules"];
             rules.insert(rules.begin(), accept_rule);
         },
         {"chain port_22 holds a rule that does not belong: {\"expr\":[{\"accept\":null}]}"},
         "flush chain inet halvoran port_22\n" + std::string(port_22_rules)},
        {"a port chain flushed, and a counter it used deleted",
         [&](TableSnapshot& s) {
             // The rules go first because the kernel does not delete a counter that a rule still
             // uses. The repair runs the other way: the counter is back before the rules that name
             // it.
             object(s, "chain", "port_22")["rules"] = nlohmann::json::array();
             s.objects.erase({"counter", "replayed_22"});
         },
         {"chain port_22 lacks rules or holds them otherwise", "counter replayed_22 is missing"},
         "flush chain inet halvoran port_22\n"
         "add counter inet halvoran replayed_22\n" +
             std::string(port_22_rules)},
        {"a dispatch element deleted",
         [&](TableSnapshot& s) { elements(s, "dispatch").erase(0); },
         {"map dispatch holds other elements"},
         "flush map inet halvoran dispatch\n" + dispatch_elements},
        {"a dispatch element that accepts",
         [&](TableSnapshot& s) {
             // An element is a pair of key and verdict, so [0][1] is the verdict of the first one,
             // which was a jump to port_80.
             elements(s, "forward_dispatch")[0][1] = {{"accept", nullptr}};
         },
         {"map forward_dispatch holds other elements"},
         "flush map inet halvoran forward_dispatch\n"
         "add element inet halvoran forward_dispatch { 80 : jump port_80 }\n"},
        {"a port chain deleted with its elements",
         [&](TableSnapshot& s) {
             // A chain cannot be deleted while map elements jump to it, so both maps lose theirs
             // as well. One act thus gives three findings, and the repair adds the chain before
             // the elements that jump to it.
             s.objects.erase({"chain", "port_80"});
             elements(s, "dispatch").erase(1);
             elements(s, "forward_dispatch").clear();
         },
         {"chain port_80 is missing", "map dispatch holds other elements",
          "map forward_dispatch holds other elements"},
         "flush map inet halvoran dispatch\n"
         "flush map inet halvoran forward_dispatch\n"
         "add chain inet halvoran port_80\n"
         "add rule inet halvoran port_80 drop\n" +
             dispatch_elements +
             "add element inet halvoran forward_dispatch { 80 : jump port_80 }\n"},
        {"a dispatch map deleted with its rule",
         [&](TableSnapshot& s) {
             // The map can go only once the rule that looks ports up in it is gone, hence the
             // emptied input chain.
             s.objects.erase({"map", "dispatch"});
             object(s, "chain", "input")["rules"] = nlohmann::json::array();
         },
         {"chain input does not hold its one rule alone", "map dispatch is missing"},
         "flush chain inet halvoran input\n"
         "add map inet halvoran dispatch { type inet_service : verdict; }\n"
         "add rule inet halvoran input tcp dport vmap @dispatch\n" +
             dispatch_elements},
        {"a rule in a base chain before its own",
         [&](TableSnapshot& s) {
             auto& rules = object(s, "chain", "forward")["rules"];
             rules.insert(rules.begin(), accept_rule);
         },
         {"chain forward does not hold its one rule alone"},
         "flush chain inet halvoran forward\n"
         "add rule inet halvoran forward meta l4proto tcp ct original proto-dst vmap "
         "@forward_dispatch\n"},
        {"a foreign chain",
         [&](TableSnapshot& s) {
             // Here operator[] is wanted, as it adds the object. The reference has nothing by this
             // name, so the repair can only empty the chain and delete it.
             s.objects[{"chain", "sneaky"}] = {{"rules", {accept_rule}}};
         },
         {"chain sneaky does not belong"},
         "flush chain inet halvoran sneaky\n"
         "delete chain inet halvoran sneaky\n"},
        {"a foreign set",
         [&](TableSnapshot& s) {
             s.objects[{"set", "sneaky"}] = {{"type", "ipv4_addr"}};
         },
         {"set sneaky does not belong"},
         "delete set inet halvoran sneaky\n"},
        {"an allow set emptied",
         [&](TableSnapshot& s) { object(s, "set", "allow_ipv4_22").erase("elem"); },
         {"set allow_ipv4_22 holds other elements"},
         "flush set inet halvoran allow_ipv4_22\n"
         "add element inet halvoran allow_ipv4_22 { 10.0.0.0/8 }\n"},
        {"a source added to an empty allow set",
         [&](TableSnapshot& s) { object(s, "set", "allow_ipv6_22")["elem"] = {"::/0"}; },
         {"set allow_ipv6_22 holds other elements"},
         "flush set inet halvoran allow_ipv6_22\n"},
        {"an exempt set declared otherwise",
         [&](TableSnapshot& s) { object(s, "set", "exempt_ipv4_22")["flags"] = {"constant"}; },
         {"set exempt_ipv4_22 is declared otherwise"},
         "flush chain inet halvoran port_22\n"
         "delete set inet halvoran exempt_ipv4_22\n"
         "add set inet halvoran exempt_ipv4_22 { type ipv4_addr; flags interval; }\n"
         "add element inet halvoran exempt_ipv4_22 { 192.0.2.7 }\n" +
             std::string(port_22_rules)},
        {"the audit limit raised",
         [&](TableSnapshot& s) { object(s, "limit", "audit_22")["rate"] = 1000; },
         {"limit audit_22 is declared otherwise"},
         "flush chain inet halvoran port_22\n"
         "delete limit inet halvoran audit_22\n"
         "add limit inet halvoran audit_22 { rate 10/second burst 20 packets; }\n" +
             std::string(port_22_rules)},
        {"the input chain's rule deleted",
         [&](TableSnapshot& s) { object(s, "chain", "input")["rules"] = nlohmann::json::array(); },
         {"chain input does not hold its one rule alone"},
         "flush chain inet halvoran input\n"
         "add rule inet halvoran input tcp dport vmap @dispatch\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one change does not show up in the findings of the
        // next.
        TableSnapshot current = reference;
        c.change(current);
        const auto planned = repair(current);
        // Fatal, because the lines below dereference the plan; without one the remaining cases are
        // not run.
        ASSERT_TRUE(planned) << c.what;
        EXPECT_EQ(planned->findings, c.findings) << c.what;
        EXPECT_EQ(planned->batch, c.batch) << c.what;
    }
}

// Only a table made anew restores what cannot be changed in place: the table itself, the
// sequence sets that hold the used numbers, a base chain's or a map's declaration.
TEST_F(PlanRepairTest, WhatCannotBeChangedInPlaceNeedsATableMadeAnew) {
    using Change = std::function<void(TableSnapshot&)>;
    // Left as written: clang-format 14 and 19 lay its short lambdas out differently.
    // clang-format off
    const struct {
        const char* what;
        Change change;
    } cases[] = {
        {"table flags", [&](TableSnapshot& s) { s.objects[{"table", ""}]["flags"] = 1; }},
        {"valid set made smaller",
         [&](TableSnapshot& s) { object(s, "set", "valid_seq")["size"] = 16; }},
        {"invalidated set deleted",
         [&](TableSnapshot& s) {
             // Added back in place, the set would be empty and the numbers already used would be
             // unknown to it.
             s.objects.erase({"set", "invalidated_seq"});
         }},
        {"input chain dropping",
         [&](TableSnapshot& s) { object(s, "chain", "input")["policy"] = "drop"; }},
        {"forward chain deleted",
         [&](TableSnapshot& s) {
             // Unlike port_80 above, which is a plain chain and comes back in place, this is a
             // base chain with a hook and a policy.
             s.objects.erase({"chain", "forward"});
         }},
        {"dispatch map of another type",
         [&](TableSnapshot& s) { object(s, "map", "dispatch")["map"] = "ipv4_addr"; }},
    };
    // clang-format on
    for (const auto& c : cases) {
        TableSnapshot current = reference;
        c.change(current);
        // No value at all tells the caller that a repair in place will not do. An empty batch, as
        // in the next test, says that nothing needs doing.
        EXPECT_FALSE(repair(current).has_value()) << c.what;
    }
}

TEST_F(PlanRepairTest, WhatIsGoneAgainAlreadyNeedsNothing) {
    // The chain is named as differing but stands in neither snapshot, as when a foreign object is
    // gone by the time the table is read. The planner must go by the snapshots and not by the list
    // of names.
    const auto planned = plan_repair(small_wanted(), {{"chain", "sneaky"}}, reference, reference);
    ASSERT_TRUE(planned);
    EXPECT_THAT(planned->findings, IsEmpty());
    EXPECT_EQ(planned->batch, "");
}

}  // namespace
}  // namespace halvoran
