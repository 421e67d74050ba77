// Planning the batches that make the table anew and put the sequence sets' elements right.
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

using testing::port_22_rules;

using testing::dispatch_elements;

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
        EXPECT_EQ(plan_table(wanted, small_carried(), c.replace).batch, c.head + small_batch_body)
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
    const std::string batch = plan_table(wanted, {}, false).batch;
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

// A table made anew keeps each blocked or trusted source in the budget that now holds the port
// which named its budget: here ports 22 and 2222 shared the budget named after 22, which a
// reload gave port 10 as well, and port 80 has a budget of its own. A source trusted at port 22
// is not trusted at port 80, where it knows no key.
TEST(PlanTableTest, HeldSourcesStayInTheirBudget) {
    WantedTable wanted;
    for (const auto& [port, guesses] : std::vector<std::pair<std::uint16_t, std::uint64_t>>{
             {10, 30}, {22, 30}, {2222, 30}, {80, 5}}) {
        OpenPort open{port, Policy::Drop, 50, 3, {}};
        open.budget = GuessLimit{guesses, 900, 86400};
        wanted.open.push_back(open);
    }
    Carried carried;
    carried.blocked = {{false, "192.0.2.1", 600, 0, 22},
                       {false, "192.0.2.2", 300, 0, 80},
                       {false, "192.0.2.3", 300, 0, 4000}};
    carried.trusted = {{false, "198.51.100.1", 7200, 0, 22}};
    const std::string batch = plan_table(wanted, carried, false).batch;
    for (const char* line : {
             "add element inet halvoran blocked_ipv4_10 { 192.0.2.1 timeout 600s }\n",
             "add element inet halvoran blocked_ipv4_80 { 192.0.2.2 timeout 300s }\n",
             "add element inet halvoran trusted_ipv4_10 { 198.51.100.1 timeout 7200s }\n",
         }) {
        EXPECT_THAT(batch, HasSubstr(line));
    }
    // Of a budget whose port no budget holds now: gone with it.
    EXPECT_THAT(batch, Not(HasSubstr("192.0.2.3")));
    EXPECT_THAT(batch, Not(HasSubstr("add element inet halvoran trusted_ipv4_80")));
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

// More numbers than one batch holds come after the table in batches of their own, each within
// the bound, the used ones before any valid one; the table refuses every knock meanwhile.
TEST(PlanTableTest, ManyNumbersComeInBatchesAfterTheTableUsedOnesFirst) {
    WantedTable wanted;
    OpenPort port{22, Policy::Drop, 50, 3, {}};
    for (std::uint32_t seq = 1; seq <= max_batch_numbers + 10; ++seq) {
        port.live.push_back({22, seq, 40});
    }
    wanted.open = {port};
    Carried carried;
    for (std::uint32_t seq = 1'000'000; seq < 1'000'000 + 20; ++seq) {
        carried.used.push_back({22, seq, 30});
    }
    const TablePlan plan = plan_table(wanted, carried, false);
    EXPECT_THAT(plan.batch, Not(HasSubstr("add element inet halvoran valid_seq")));
    EXPECT_THAT(plan.batch, Not(HasSubstr("add element inet halvoran invalidated_seq")));
    ASSERT_EQ(plan.more.size(), 3u);
    EXPECT_THAT(plan.more[0],
                HasSubstr("add element inet halvoran invalidated_seq { 22 . 1000000"));
    EXPECT_THAT(plan.more[1], HasSubstr("add element inet halvoran valid_seq { 22 . 1 timeout"));
    EXPECT_THAT(plan.more[2],
                HasSubstr("add element inet halvoran valid_seq { 22 . 16385 timeout"));
    EXPECT_THAT(plan.more[2], HasSubstr("22 . 16394 timeout 40s }"));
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
    const std::string batch = plan_table(wanted, carried, true).batch;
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
