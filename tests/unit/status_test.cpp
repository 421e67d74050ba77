// The status report: counts per port, never a number, each port's form as the daemon made it
// where the kernel holds the daemon's chain, the guessing budgets' sources, and the ports that a
// service listens on.
#include "daemon/main/status.h"

#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/main/listening.h"
#include "daemon/nftables/port_chain.h"
#include "tests/support/time_zone.h"
#include "tests/unit/small_table.h"

namespace halvoran {
namespace {

constexpr const char* heading =
    "port   policy  knock    forward listening  live  used admitted replayed  refused\n";

// The report of a daemon whose file is missing ends in what says so.
const DaemonReport missing =
    std::string("the daemon's file /run/halvoran-nftables/net-1.status is missing");
constexpr const char* missing_footer =
    "No counts per key: the daemon's file /run/halvoran-nftables/net-1.status is missing. The "
    "columns\nadmitted, replayed and refused count SYNs since the table was made.\n";

TableSnapshot small() {
    auto snapshot = read_snapshot(testing::small_listing);
    EXPECT_TRUE(snapshot) << snapshot.error();
    return snapshot ? std::move(*snapshot) : TableSnapshot{};
}

const nlohmann::json accept_rule = {{"expr", {{{"accept", nullptr}}}}};

// Every line of a report fits into 100 columns.
void expect_narrow(const std::string& report) {
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;
}

class StatusTest : public ::testing::Test {
  protected:
    // The daemon that made the small table, since 1797411600 (2026-12-16 10:00:00 +0100): port
    // 22 audited with two keys, as `audit` says, port 80 left closed.
    static DaemonStatus daemon(Audit audit) {
        const TableSnapshot table = small();
        PortKnocks knocks{audit,
                          {{{"alice", "776fe058"}, {3, audit == Audit::All ? 1u : 0u, 1797415205}},
                           {{"2", "99aa00ff"}, {}}},
                          {0, audit == Audit::All ? 4u : 0u, std::nullopt}};
        return {1797411600,
                true,
                {{22,
                  {PortForm::Required,
                   Policy::Reject,
                   false,
                   {"loopback", "192.0.2.7", "2001:db8::/32"},
                   std::nullopt,
                   chain_digest(table.objects.at({"chain", "port_22"}))}},
                 {80,
                  {PortForm::Closed,
                   Policy::Drop,
                   true,
                   {},
                   std::nullopt,
                   chain_digest(table.objects.at({"chain", "port_80"}))}}},
                {{22, knocks}}};
    }
    // The same without counts per key.
    static DaemonStatus unaudited() {
        DaemonStatus status = daemon(Audit::All);
        status.knocks.clear();
        return status;
    }

    static constexpr const char* since =
        "Per key: connection attempts since the daemon started at 2026-12-16 10:00:00 +0100, on "
        "audited\nports. The columns admitted, replayed and refused count SYNs since the table "
        "was made.\n";
    static constexpr const char* owned =
        "The table has an owner: no other process can change it.\n";
    static constexpr const char* exempt22 =
        "       exempt loopback, 192.0.2.7, 2001:db8::/32: these reach the port without a knock\n";
    static constexpr const char* not_audited =
        "       no counts per key: the port is not audited, so the daemon sees none of its "
        "knocks\n";
    static constexpr const char* changed =
        "       changed since the daemon made it: the daemon restores it within a second\n";

  private:
    testing::TimeZone zone_{"<+01>-1"};  // one hour east of UTC, with no tz database needed
};

// Port 22's number 1001 is live and used: it counts as used only. Without the daemon's file
// nothing tells what the chains are.
TEST_F(StatusTest, EachDispatchedPortOfTheKernelsListingInCountsAndNoNumber) {
    const TableSnapshot table = small();
    const std::string report = status_report(table, std::set<std::uint16_t>{22, 443}, missing);
    EXPECT_EQ(
        report,
        std::string(heading) +
            "22     ?       ?        no      yes           1     2        3        0        0\n"
            "80     ?       ?        yes     no            0     0        -        -        -\n" +
            missing_footer);
    for (const char* number : {"999", "1001", "1002"}) {
        EXPECT_EQ(report.find(number), std::string::npos) << number;
    }
    EXPECT_EQ(
        status_report(table, std::nullopt, unaudited()),
        std::string(heading) +
            "22     reject  required no      ?             1     2        3        0        0\n" +
            exempt22 + "       no guess limit\n" + not_audited +
            "80     drop    closed   yes     ?             0     0        -        -        -\n" +
            since + owned);
}

// What another process made of a port shows in its row, or takes the row away: a chain that is
// not the daemon's shows as changed, whatever it holds.
TEST_F(StatusTest, AChangedTableShowsAsItIs) {
    using Change = std::function<void(TableSnapshot&, DaemonStatus&)>;
    const std::string row22 =
        "22     reject  required no      no            1     2        3        0        0\n";
    const std::string under22 = std::string(exempt22) + "       no guess limit\n" + not_audited;
    const std::string row80 =
        "80     drop    closed   yes     no            0     0        -        -        -\n";
    // Left as written: clang-format 14 and 19 lay its short lambdas out differently.
    // clang-format off
    const struct {
        const char* what;
        Change change;
        std::string rows;
    } cases[] = {
        {"nothing", [](TableSnapshot&, DaemonStatus&) {}, row22 + under22 + row80},
        {"port 80 opened",
         [](TableSnapshot& s, DaemonStatus&) {
             s.objects.at({"chain", "port_80"})["rules"] = {accept_rule};
         },
         row22 + under22 +
         "80     ?       changed  yes     no            0     0        -        -        -\n" +
         changed},
        {"port 22 without its policy",
         [](TableSnapshot& s, DaemonStatus&) {
             s.objects.at({"chain", "port_22"})["rules"].erase(14);
         },
         "22     ?       changed  no      no            1     2        3        0        0\n" +
         std::string(changed) + under22 + row80},
        {"port 22 letting everything in first",
         [](TableSnapshot& s, DaemonStatus&) {
             auto& rules = s.objects.at({"chain", "port_22"})["rules"];
             rules.insert(rules.begin(), accept_rule);
         },
         "22     ?       changed  no      no            1     2        3        0        0\n" +
         std::string(changed) + under22 + row80},
        {"port 80 not the daemon's",
         [](TableSnapshot&, DaemonStatus& d) { d.ports.erase(80); },
         row22 + under22 +
         "80     ?       changed  yes     no            0     0        -        -        -\n" +
         changed},
        {"port 22 not dispatched",
         [](TableSnapshot& s, DaemonStatus&) {
             s.objects.at({"map", "dispatch"})["elem"].erase(0);
         },
         row80},
        {"port 80's chain gone",
         [](TableSnapshot& s, DaemonStatus&) {
             s.objects.erase({"chain", "port_80"});
         },
         row22 + under22},
        {"no input chain",
         [](TableSnapshot& s, DaemonStatus&) {
             s.objects.erase({"chain", "input"});
         },
         ""},
        {"no counters, nothing used",
         [](TableSnapshot& s, DaemonStatus&) {
             s.counters.clear();
             s.invalidated.clear();
         },
         "22     reject  required no      no            2     0        -        -        -\n" +
         under22 + row80},
    };
    // clang-format on
    for (const auto& c : cases) {
        TableSnapshot table = small();
        DaemonStatus status = unaudited();
        c.change(table, status);
        EXPECT_EQ(status_report(table, std::set<std::uint16_t>{}, status),
                  heading + c.rows + since + owned)
            << c.what;
    }
}

// Under an audited port, a line per key with the daemon's counts of attempts; refused ones only
// where they are recorded, and those of no key's number only when there are some.
TEST_F(StatusTest, KeyLinesUnderEachAuditedPort) {
    const TableSnapshot table = small();
    const std::string row22 =
        "22     reject  required no      no            1     2        3        0        0\n" +
        std::string(exempt22) + "       no guess limit\n";
    const std::string row80 =
        "80     drop    closed   yes     no            0     0        -        -        -\n";
    EXPECT_EQ(status_report(table, std::set<std::uint16_t>{}, daemon(Audit::All)),
              heading + row22 +
                  "       key alice (776fe058): 3 admitted, 1 refused, last admitted 2026-12-16 "
                  "11:00:05 +0100\n"
                  "       key 2 (99aa00ff): 0 admitted, 0 refused\n"
                  "       no key's number: 4 refused\n" +
                  row80 + since + owned);
    DaemonStatus not_owned = daemon(Audit::Admitted);
    not_owned.owned = false;
    EXPECT_EQ(status_report(table, std::set<std::uint16_t>{}, not_owned),
              heading + row22 +
                  "       key alice (776fe058): 3 admitted, last admitted 2026-12-16 11:00:05 "
                  "+0100\n"
                  "       key 2 (99aa00ff): 0 admitted\n" +
                  row80 + since +
                  "The table has no owner: other processes can change it, and the daemon "
                  "restores it.\n");
}

// The small table with a guessing budget: port 22's counters, and the sources of the budget that
// ports 22 and 2222 share, named after port 22.
TableSnapshot guessed() {
    TableSnapshot table = small();
    table.counters["replayed_22"] = {4, 240};
    table.counters["refused_22"] = {36, 2160};
    table.counters["blocked_22"] = {7, 420};
    table.counters["blocks_22"] = {1, 60};
    table.counters["untracked_22"] = {0, 0};
    table.blocked = {{false, "192.0.2.7", 59, 0, 22}, {true, "2001:db8:1:2::", 843, 0, 22}};
    table.guessing = {
        {false, "192.0.2.7", 40, 31, 22},      // blocked already
        {false, "198.51.100.4", 30, 16, 22},   // over half of 30
        {false, "198.51.100.5", 30, 15, 22},   // half
        {true, "2001:db8:9:9::", 20, 29, 22},  // over half
        {false, "203.0.113.1", 30, 29, 4000},  // of a budget the daemon does not know
    };
    return table;
}

DaemonStatus with_budget(DaemonStatus status) {
    const PortBudget budget{{30, 900, 86400}, 22};
    status.ports.at(22).budget = budget;
    status.ports[2222] = {PortForm::Required, Policy::Drop, false, {}, budget, ""};
    return status;
}

// Under each open port its guess limit and what the kernel counted of it; after the ports the
// sources that a budget blocks, most time left first, and those over half their budget in their
// minute, most wrong numbers first, each with the ports of its budget.
TEST_F(StatusTest, TheGuessLimitOfEachPortAndItsSources) {
    const TableSnapshot table = guessed();
    const std::string row22 =
        "22     reject  required no      no            1     2        3        4       36\n" +
        std::string(exempt22);
    const std::string guesses =
        "       guesses: 40 wrong numbers, 1 block, 7 SYNs refused as blocked, 0 untracked\n";
    const std::string row80 =
        "80     drop    closed   yes     no            0     0        -        -        -\n";
    const std::string report =
        status_report(table, std::set<std::uint16_t>{}, with_budget(unaudited()));
    EXPECT_EQ(report,
              heading + row22 +
                  "       guess limit 30 a minute (blocked 900 s, trusted 86400 s)\n" + guesses +
                  not_audited + row80 +
                  "2 sources blocked by a guess limit:\n"
                  "       2001:db8:1:2::/64           843 s left  ports 22, 2222\n"
                  "       192.0.2.7                    59 s left  ports 22, 2222\n"
                  "2 sources over half a guess limit in their minute:\n"
                  "       2001:db8:9:9::/64            29 of 30 wrong numbers  ports 22, 2222\n"
                  "       198.51.100.4                 16 of 30 wrong numbers  ports 22, 2222\n" +
                  since + owned);
    expect_narrow(report);

    // Without the daemon's file, what the kernel tells: the port's counts (which budget they
    // belong to, only the daemon knows), and the blocked sources by the port that names their
    // budget's sets.
    EXPECT_EQ(status_report(table, std::set<std::uint16_t>{}, missing),
              std::string(heading) +
                  "22     ?       ?        no      no            1     2        3        4       "
                  "36\n" +
                  "80     ?       ?        yes     no            0     0        -        -        "
                  "-\n" +
                  "2 sources blocked by a guess limit:\n"
                  "       2001:db8:1:2::/64           843 s left  budget of port 22\n"
                  "       192.0.2.7                    59 s left  budget of port 22\n" +
                  missing_footer);

    // Nobody blocked or near the limit.
    TableSnapshot quiet = small();
    quiet.objects[{"set", "blocked_ipv4_22"}] = {{"type", "ipv4_addr"}};
    EXPECT_NE(status_report(quiet, std::set<std::uint16_t>{}, with_budget(unaudited()))
                  .find("\nNo source is blocked by a guess limit.\n"
                        "No source is over half a guess limit.\n"),
              std::string::npos);
}

// The text lists the first 20 of each; the JSON document every one, with the total.
TEST_F(StatusTest, ManySourcesAreCutShortInTheTextOnly) {
    TableSnapshot table = small();
    for (std::uint64_t i = 0; i < 25; ++i) {
        table.blocked.push_back({false, fmt::format("192.0.2.{}", i), 100 + i, 0, 22});
        table.guessing.push_back({false, fmt::format("198.51.100.{}", i), 1, 20, 22});
    }
    const DaemonStatus status = with_budget(unaudited());
    const std::string report = status_report(table, std::set<std::uint16_t>{}, status);
    EXPECT_NE(report.find("25 sources blocked by a guess limit:\n"
                          "       192.0.2.24                  124 s left  ports 22, 2222\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("       192.0.2.5                   105 s left  ports 22, 2222\n"
                          "       and 5 more: --status --json lists them all\n"
                          "25 sources over half a guess limit in their minute:\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("192.0.2.4 "), std::string::npos) << report;
    const auto json = nlohmann::json::parse(status_json(table, std::nullopt, status));
    EXPECT_EQ(json.at("blocked").at("total"), 25);
    EXPECT_EQ(json.at("blocked").at("sources").size(), 25u);
    EXPECT_EQ(json.at("over_half").at("total"), 25);
    EXPECT_EQ(json.at("over_half").at("sources").size(), 25u);
}

// A long list of exempt sources, or many ports of a budget, still fit into 100 columns.
TEST_F(StatusTest, LongLinesAreBrokenAtSpaces) {
    DaemonStatus status = with_budget(unaudited());
    std::vector<std::string>& exempt = status.ports.at(22).exempt;
    exempt = {"loopback"};
    for (int i = 0; i < 30; ++i) exempt.push_back(fmt::format("2001:db8:{:x}::/48", i));
    for (std::uint16_t port = 3000; port < 3010; ++port) {
        status.ports[port] = {PortForm::Required, Policy::Drop, false, {}, PortBudget{{}, 22}, ""};
    }
    TableSnapshot table = guessed();
    table.counters["refused_22"] = {4000000000000, 0};
    const std::string report = status_report(table, std::set<std::uint16_t>{}, status);
    expect_narrow(report);
    EXPECT_NE(report.find(",\n         2001:db8:"), std::string::npos) << report;
    EXPECT_NE(report.find("ports 22, 2222, 3000 and 9 more\n"), std::string::npos) << report;
}

// The same as one document: every column, the kernel's counters of SYNs and of the budget, the
// daemon's exempt sources and budgets, the keys' attempts, and the budgets' sources.
TEST_F(StatusTest, TheJsonDocumentHoldsTheSame) {
    const auto json = nlohmann::json::parse(
        status_json(guessed(), std::set<std::uint16_t>{22}, with_budget(daemon(Audit::All))));
    EXPECT_EQ(json.at("daemon"), (nlohmann::json{{"started", 1797411600}, {"table_owner", true}}));
    EXPECT_TRUE(json.at("counts_missing").is_null());
    ASSERT_EQ(json.at("ports").size(), 2u);
    EXPECT_EQ(json.at("ports")[0], nlohmann::json::parse(R"({
        "port": 22, "policy": "reject", "knock": "required", "forward": false,
        "listening": true, "live": 1, "used": 2,
        "syns": {"admitted": 3, "replayed": 4, "refused": 36},
        "exempt": ["loopback", "192.0.2.7", "2001:db8::/32"],
        "guess_limit": {"guesses": 30, "block": 900, "trust": 86400, "budget_port": 22},
        "guess_counts": {"wrong_numbers": 40, "blocks": 1, "blocked_syns": 7,
                         "untracked_syns": 0},
        "audit": "all",
        "keys": [{"name": "alice", "fingerprint": "776fe058", "admitted": 3, "refused": 1,
                  "last_admitted": 1797415205},
                 {"name": "2", "fingerprint": "99aa00ff", "admitted": 0, "refused": 0,
                  "last_admitted": null}],
        "no_key": {"admitted": 0, "refused": 4, "last_admitted": null}})"));
    EXPECT_EQ(json.at("ports")[1], nlohmann::json::parse(R"({
        "port": 80, "policy": "drop", "knock": "closed", "forward": true,
        "listening": false, "live": 0, "used": 0,
        "syns": {"admitted": null, "replayed": null, "refused": null},
        "exempt": [], "guess_limit": null, "guess_counts": null,
        "audit": "none", "keys": null, "no_key": null})"));
    EXPECT_EQ(json.at("blocked"), nlohmann::json::parse(R"({"total": 2, "sources": [
        {"source": "2001:db8:1:2::/64", "seconds_left": 843, "budget_port": 22,
         "ports": [22, 2222]},
        {"source": "192.0.2.7", "seconds_left": 59, "budget_port": 22, "ports": [22, 2222]}]})"));
    EXPECT_EQ(json.at("over_half"), nlohmann::json::parse(R"({"total": 2, "sources": [
        {"source": "2001:db8:9:9::/64", "wrong_numbers": 29, "guesses": 30, "budget_port": 22,
         "ports": [22, 2222]},
        {"source": "198.51.100.4", "wrong_numbers": 16, "guesses": 30, "budget_port": 22,
         "ports": [22, 2222]}]})"));

    // Without the daemon's file: what the kernel tells, and null for what only the daemon knows.
    const auto without = nlohmann::json::parse(status_json(guessed(), std::nullopt, missing));
    EXPECT_TRUE(without.at("daemon").is_null());
    EXPECT_EQ(without.at("counts_missing"), missing.error());
    const auto& port = without.at("ports")[0];
    for (const char* unknown : {"policy", "knock", "listening", "exempt", "guess_limit",
                                "guess_counts", "audit", "keys", "no_key"}) {
        EXPECT_TRUE(port.at(unknown).is_null()) << unknown;
    }
    EXPECT_TRUE(without.at("blocked").at("sources")[0].at("ports").is_null());
    EXPECT_EQ(without.at("blocked").at("total"), 2);
    EXPECT_TRUE(without.at("over_half").is_null());

    // A port without a budget says so.
    const auto unlimited =
        nlohmann::json::parse(status_json(small(), std::nullopt, daemon(Audit::All)));
    EXPECT_EQ(unlimited.at("ports")[0].at("guess_limit"), "off");
    EXPECT_TRUE(unlimited.at("ports")[0].at("guess_counts").is_null());
}

// Any listening socket counts, on any address, IPv4 or IPv6; other states do not.
TEST(ListeningTest, ListeningPortsAreReadFromTheKernelsListing) {
    std::istringstream tcp(
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
        "0 1001 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
        "0 1002 1 0000000000000000 100 0 0 10 0\n"
        "   2: 0100007F:0050 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        "
        "0 1003 1 0000000000000000 20 4 30 10 -1\n");
    EXPECT_EQ(listening_ports_in(tcp), (std::set<std::uint16_t>{22, 8080}));
    std::istringstream tcp6(
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:01BB 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000     0        0 2001 1 0000000000000000 100 0 0 10 "
        "0\n"
        "   1: 00000000000000000000000001000000:0016 00000000000000000000000001000000:A000 06 "
        "00000000:00000000 03:00000F3A 00000000     0        0 0 3 0000000000000000\n");
    EXPECT_EQ(listening_ports_in(tcp6), (std::set<std::uint16_t>{443}));
    std::istringstream empty("");
    EXPECT_EQ(listening_ports_in(empty), std::set<std::uint16_t>{});
}

}  // namespace
}  // namespace halvoran
