// Planning the batches that make the table anew, repair what another process changed in it, and
// put the sequence sets' elements right.
#include "daemon/nftables/table_plan.h"

#include <functional>

#include <gmock/gmock.h>

#include "tests/unit/small_table.h"

namespace halvoran {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::small_carried;
using testing::small_wanted;

// Port 22's chain of the small table, as the batch writes it: the sources first, then the
// numbers, each refusal logged under the limit before the rule that refuses it.
constexpr const char* port_22_rules =
    "add rule inet halvoran port_22 ct state established accept\n"
    "add rule inet halvoran port_22 ip6 saddr ::ffff:0.0.0.0/96 limit name \"audit_22\" log "
    "prefix \"halvoran 22 mapped\" group 7411\n"
    "add rule inet halvoran port_22 ip6 saddr ::ffff:0.0.0.0/96 counter name \"refused_22\" "
    "drop\n"
    "add rule inet halvoran port_22 iif \"lo\" accept\n"
    "add rule inet halvoran port_22 ip saddr @exempt_ipv4_22 accept\n"
    "add rule inet halvoran port_22 ip6 saddr @exempt_ipv6_22 accept\n"
    "add rule inet halvoran port_22 ip saddr != @allow_ipv4_22 limit name \"audit_22\" log "
    "prefix \"halvoran 22 outside\" group 7411\n"
    "add rule inet halvoran port_22 meta l4proto tcp ip saddr != @allow_ipv4_22 counter name "
    "\"refused_22\" reject with tcp reset\n"
    "add rule inet halvoran port_22 ip6 saddr != @allow_ipv6_22 limit name \"audit_22\" log "
    "prefix \"halvoran 22 outside\" group 7411\n"
    "add rule inet halvoran port_22 meta l4proto tcp ip6 saddr != @allow_ipv6_22 counter name "
    "\"refused_22\" reject with tcp reset\n"
    "add rule inet halvoran port_22 tcp dport . tcp sequence @invalidated_seq limit name "
    "\"audit_22\" log prefix \"halvoran 22 used\" group 7411\n"
    "add rule inet halvoran port_22 tcp dport . tcp sequence @invalidated_seq counter name "
    "\"replayed_22\" reject with tcp reset\n"
    "add rule inet halvoran port_22 tcp dport . tcp sequence @valid_seq add @invalidated_seq { "
    "tcp dport . tcp sequence timeout 50s } counter name \"admitted_22\" log prefix \"halvoran "
    "22 admitted\" group 7411 queue-threshold 1 accept\n"
    "add rule inet halvoran port_22 tcp flags syn / fin,syn,rst,ack counter name \"refused_22\" "
    "limit name \"audit_22\" log prefix \"halvoran 22 refused\" group 7411\n"
    "add rule inet halvoran port_22 meta l4proto tcp reject with tcp reset\n";

const std::string dispatch_elements =
    "add element inet halvoran dispatch { 22 : jump port_22, 80 : jump port_80 }\n";

// Everything after the table's own line: the text that nft made the small table's listing from.
const std::string small_batch_body =
    "add set inet halvoran valid_seq { typeof tcp dport . tcp sequence; size 1024; flags "
    "dynamic,timeout; }\n"
    "add set inet halvoran invalidated_seq { typeof tcp dport . tcp sequence; size 1024; flags "
    "dynamic,timeout; }\n"
    "add element inet halvoran invalidated_seq { 22 . 999 timeout 30s, 22 . 1001 timeout 45s }\n"
    "add counter inet halvoran admitted_22 { packets 3 bytes 180; }\n"
    "add counter inet halvoran refused_22\n"
    "add counter inet halvoran replayed_22\n"
    "add limit inet halvoran audit_22 { rate 10/second burst 20 packets; }\n"
    "add set inet halvoran allow_ipv4_22 { type ipv4_addr; flags interval; }\n"
    "add element inet halvoran allow_ipv4_22 { 10.0.0.0/8 }\n"
    "add set inet halvoran allow_ipv6_22 { type ipv6_addr; flags interval; }\n"
    "add set inet halvoran exempt_ipv4_22 { type ipv4_addr; flags interval; }\n"
    "add element inet halvoran exempt_ipv4_22 { 192.0.2.7 }\n"
    "add set inet halvoran exempt_ipv6_22 { type ipv6_addr; flags interval; }\n"
    "add element inet halvoran exempt_ipv6_22 { 2001:db8::/32 }\n"
    "add chain inet halvoran input { type filter hook input priority filter + 20; policy "
    "accept; }\n"
    "add map inet halvoran dispatch { type inet_service : verdict; }\n"
    "add chain inet halvoran forward { type filter hook forward priority filter + 20; policy "
    "accept; }\n"
    "add map inet halvoran forward_dispatch { type inet_service : verdict; }\n"
    "add chain inet halvoran port_22\n"
    "add chain inet halvoran port_80\n" +
    std::string(port_22_rules) +
    "add rule inet halvoran port_80 drop\n"
    "add element inet halvoran valid_seq { 22 . 1001 timeout 40s, 22 . 1002 timeout 40s }\n" +
    dispatch_elements +
    "add element inet halvoran forward_dispatch { 80 : jump port_80 }\n"
    "add rule inet halvoran input tcp dport vmap @dispatch\n"
    "add rule inet halvoran forward meta l4proto tcp ct original proto-dst vmap "
    "@forward_dispatch\n";

// One batch: the used numbers once each with their longest time and none that ran out, the
// counters of the ports that count with their values, every object before what refers to it.
TEST(PlanTableTest, SmallTableInOneBatch) {
    const struct {
        bool replace;
        bool owned;
        std::string head;
    } cases[] = {
        {false, false, "add table inet halvoran\n"},
        {true, false, "delete table inet halvoran\nadd table inet halvoran\n"},
        {false, true, "add table inet halvoran { flags owner, persist; }\n"},
        {true, true,
         "delete table inet halvoran\nadd table inet halvoran { flags owner, persist; }\n"},
    };
    for (const auto& c : cases) {
        WantedTable wanted = small_wanted();
        wanted.owned = c.owned;
        EXPECT_EQ(plan_table(wanted, small_carried(), c.replace), c.head + small_batch_body)
            << "replace " << c.replace << ", owned " << c.owned;
    }
}

TEST(PlanTableTest, PortsWithTheSameListShareOneSetNamedAfterTheLowest) {
    WantedTable wanted;
    for (const std::uint16_t port : {443, 8080, 80}) {
        OpenPort open{port, Policy::Drop, 50, 3, {}};
        open.allow = Sources{{"10.0.0.0/8"}, {port == 8080 ? "::2" : "::1"}};
        open.exempt = {{"192.0.2.7"}, {}};
        wanted.open.push_back(open);
    }
    const std::string batch = plan_table(wanted, {}, false);
    for (const char* line : {
             "add element inet halvoran allow_ipv4_80 { 10.0.0.0/8 }\n",
             "add element inet halvoran allow_ipv6_80 { ::1 }\n",
             "add element inet halvoran allow_ipv6_8080 { ::2 }\n",
             "add element inet halvoran exempt_ipv4_80 { 192.0.2.7 }\n",
             "add rule inet halvoran port_443 meta l4proto tcp ip saddr != @allow_ipv4_80 drop\n",
             "add rule inet halvoran port_443 meta l4proto tcp ip6 saddr != @allow_ipv6_80 drop\n",
             "add rule inet halvoran port_8080 meta l4proto tcp ip saddr != @allow_ipv4_80 drop\n",
             "add rule inet halvoran port_8080 meta l4proto tcp ip6 saddr != @allow_ipv6_8080 "
             "drop\n",
             "add rule inet halvoran port_8080 ip saddr @exempt_ipv4_80 accept\n",
         }) {
        EXPECT_THAT(batch, HasSubstr(line));
    }
    for (const char* set : {"allow_ipv4_443", "allow_ipv6_443", "allow_ipv4_8080",
                            "exempt_ipv4_443", "exempt_ipv6_80"}) {
        EXPECT_THAT(batch, Not(HasSubstr(set)));
    }
}

TEST(PortsLeftClosedTest, OnlyClosedChainsOfPortsThatNothingElseNames) {
    const auto small = read_snapshot(testing::small_listing);
    const auto earlier = read_snapshot(testing::earlier_listing);
    ASSERT_TRUE(small && earlier);
    WantedTable open_22, open_80, closed_80, removed_80;
    open_22.open.push_back({22, Policy::Drop, 50, 3, {}});
    open_80.open.push_back({80, Policy::Drop, 50, 3, {}});
    closed_80.closed.push_back({80, Policy::Reject});
    removed_80.removed.push_back(80);
    const struct {
        const char* what;
        const TableSnapshot& snapshot;
        WantedTable wanted;
        std::vector<ClosedPort> closed;
    } cases[] = {
        // Port 22's chain is open: a port that nobody knows is kept closed only when it was.
        {"nothing wanted", *small, {}, {{80, Policy::Drop, true}}},
        {"80 removed", *small, removed_80, {}},
        {"80 closed otherwise", *small, closed_80, {}},
        {"80 open", *small, open_80, {}},
        {"earlier version", *earlier, open_22, {{9, Policy::Reject, false}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ports_left_closed(c.snapshot, c.wanted), c.closed) << c.what;
    }
}

// A table of an earlier version is made anew with its used numbers keyed by their port, and
// with the port it kept closed.
TEST(PlanTableTest, AnEarlierTablesUsedNumbersAndClosedPortsAreCarried) {
    const auto earlier = read_snapshot(testing::earlier_listing);
    ASSERT_TRUE(earlier);
    WantedTable wanted;
    wanted.open.push_back({22, Policy::Drop, 50, 3, {}});
    const Carried carried{earlier->invalidated, earlier->counters,
                          ports_left_closed(*earlier, wanted)};
    const std::string batch = plan_table(wanted, carried, true);
    EXPECT_THAT(batch, HasSubstr("delete table inet halvoran\nadd table inet halvoran\n"));
    EXPECT_THAT(batch, HasSubstr("add element inet halvoran invalidated_seq { 22 . 11 timeout 50s, "
                                 "22 . 99 timeout 3s }\n"));
    EXPECT_THAT(batch, HasSubstr("add chain inet halvoran port_9\n"));
    EXPECT_THAT(batch, HasSubstr("add rule inet halvoran port_9 meta l4proto tcp reject with tcp "
                                 "reset\n"));
    EXPECT_THAT(batch, HasSubstr("add element inet halvoran dispatch { 9 : jump port_9, 22 : jump "
                                 "port_22 }\n"));
    EXPECT_THAT(batch, Not(HasSubstr("_seq_22")));
}

class PlanRepairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto read = read_snapshot(testing::small_listing);
        ASSERT_TRUE(read) << read.error();
        reference = std::move(*read);
    }

    nlohmann::json& object(TableSnapshot& snapshot, const char* kind, const char* name) {
        return snapshot.objects.at({kind, name});
    }

    // The repair of `current` against the reference, for the objects that differ.
    std::optional<Repair> repair(const TableSnapshot& current) {
        return plan_repair(small_wanted(), differing_objects(reference, current), reference,
                           current);
    }

    TableSnapshot reference;
};

const nlohmann::json accept_rule = {{"expr", {{{"accept", nullptr}}}}};

// What another process may do to the table that can be undone in place, what the daemon then
// finds, and the batch that undoes it. Whatever the kernel would not let it do alone comes with
// what it must do first (a counter, a map or a chain in use cannot be deleted).
TEST_F(PlanRepairTest, EveryWeakeningIsFoundAndUndoneInPlace) {
    using Change = std::function<void(TableSnapshot&)>;
    const auto elements = [&](TableSnapshot& s, const char* map) -> nlohmann::json& {
        return object(s, "map", map)["elem"];
    };
    // Left as written: clang-format 14 and 19 lay its short lambdas out differently.
    // clang-format off
    const struct {
        const char* what;
        Change change;
        std::vector<std::string> findings;
        std::string batch;
    } cases[] = {
        {"a rule slipped into a port chain",
         [&](TableSnapshot& s) {
             auto& rules = object(s, "chain", "port_22")["rules"];
             rules.insert(rules.begin(), accept_rule);
         },
         {"chain port_22 holds a rule that does not belong: {\"expr\":[{\"accept\":null}]}"},
         "flush chain inet halvoran port_22\n" + std::string(port_22_rules)},
        {"a port chain flushed, and a counter it used deleted",
         [&](TableSnapshot& s) {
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
             elements(s, "forward_dispatch")[0][1] = {{"accept", nullptr}};
         },
         {"map forward_dispatch holds other elements"},
         "flush map inet halvoran forward_dispatch\n"
         "add element inet halvoran forward_dispatch { 80 : jump port_80 }\n"},
        {"a port chain deleted with its elements",
         [&](TableSnapshot& s) {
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
        TableSnapshot current = reference;
        c.change(current);
        const auto planned = repair(current);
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
             s.objects.erase({"set", "invalidated_seq"});
         }},
        {"input chain dropping",
         [&](TableSnapshot& s) { object(s, "chain", "input")["policy"] = "drop"; }},
        {"forward chain deleted",
         [&](TableSnapshot& s) {
             s.objects.erase({"chain", "forward"});
         }},
        {"dispatch map of another type",
         [&](TableSnapshot& s) { object(s, "map", "dispatch")["map"] = "ipv4_addr"; }},
    };
    // clang-format on
    for (const auto& c : cases) {
        TableSnapshot current = reference;
        c.change(current);
        EXPECT_FALSE(repair(current).has_value()) << c.what;
    }
}

TEST_F(PlanRepairTest, WhatIsGoneAgainAlreadyNeedsNothing) {
    const auto planned = plan_repair(small_wanted(), {{"chain", "sneaky"}}, reference, reference);
    ASSERT_TRUE(planned);
    EXPECT_THAT(planned->findings, IsEmpty());
    EXPECT_EQ(planned->batch, "");
}

// A foreign number is added with a life of one second before it is deleted: one that ran out in
// between would otherwise fail the batch. Used numbers go back once each, with their longest time.
TEST(PlanNumberFixesTest, ForeignNumbersGoLostOnesComeBack) {
    NumberFixes fixes;
    fixes.foreign_valid = {{22, 7, 30}, {80, 8, 10}};
    fixes.lost_valid = {{22, 1001, 40}};
    fixes.lost_used = {{22, 5, 20}, {22, 5, 50}, {22, 6, 0}};
    EXPECT_EQ(plan_number_fixes(fixes),
              "add element inet halvoran valid_seq { 22 . 7 timeout 1s, 80 . 8 timeout 1s }\n"
              "delete element inet halvoran valid_seq { 22 . 7, 80 . 8 }\n"
              "add element inet halvoran valid_seq { 22 . 1001 timeout 40s }\n"
              "add element inet halvoran invalidated_seq { 22 . 5 timeout 50s }\n");
    EXPECT_EQ(plan_number_fixes({}), "");
}

// A number that another process added twice (added, deleted and added again within one look)
// comes twice in foreign_valid; it is deleted once, as the kernel refuses a batch that deletes
// an element twice.
TEST(PlanNumberFixesTest, ANumberAddedTwiceIsDeletedOnce) {
    NumberFixes fixes;
    fixes.foreign_valid = {{22, 7, 30}, {22, 7, 20}};
    EXPECT_EQ(plan_number_fixes(fixes),
              "add element inet halvoran valid_seq { 22 . 7 timeout 1s }\n"
              "delete element inet halvoran valid_seq { 22 . 7 }\n");
}

}  // namespace
}  // namespace halvoran
