// The status report: counts per port, never a number, and the ports that a service listens on.
#include "daemon/main/status.h"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/main/listening.h"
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
    "columns admitted, replayed and refused count SYNs since the table was made.\n";

TableSnapshot small() {
    auto snapshot = read_snapshot(testing::small_listing);
    EXPECT_TRUE(snapshot) << snapshot.error();
    return snapshot ? std::move(*snapshot) : TableSnapshot{};
}

const nlohmann::json accept_rule = {{"expr", {{{"accept", nullptr}}}}};

// Port 22's number 1001 is live and used: it counts as used only.
TEST(StatusTest, EachDispatchedPortOfTheKernelsListingInCountsAndNoNumber) {
    const TableSnapshot table = small();
    const std::string report = status_report(table, std::set<std::uint16_t>{22, 443}, missing);
    EXPECT_EQ(
        report,
        std::string(heading) +
            "22     reject  required no      yes           1     2        3        0        0\n"
            "80     drop    closed   yes     no            0     0        -        -        -\n" +
            missing_footer);
    for (const char* number : {"999", "1001", "1002"}) {
        EXPECT_EQ(report.find(number), std::string::npos) << number;
    }
    EXPECT_EQ(
        status_report(table, std::nullopt, missing),
        std::string(heading) +
            "22     reject  required no      ?             1     2        3        0        0\n"
            "80     drop    closed   yes     ?             0     0        -        -        -\n" +
            missing_footer);
}

// What another process made of a port shows in its row, or takes the row away.
TEST(StatusTest, AChangedTableShowsAsItIs) {
    using Change = std::function<void(TableSnapshot&)>;
    // Left as written: clang-format 14 and 19 lay its short lambdas out differently.
    // clang-format off
    const struct {
        const char* what;
        Change change;
        std::string rows;
    } cases[] = {
        {"port 80 opened",
         [](TableSnapshot& s) {
             s.objects.at({"chain", "port_80"})["rules"] = {accept_rule};
         },
         "22     reject  required no      no            1     2        3        0        0\n"
         "80     ?       changed  yes     no            0     0        -        -        -\n"},
        {"port 22 without its policy",
         [](TableSnapshot& s) {
             s.objects.at({"chain", "port_22"})["rules"].erase(14);
         },
         "22     ?       changed  no      no            1     2        3        0        0\n"
         "80     drop    closed   yes     no            0     0        -        -        -\n"},
        {"port 22 not dispatched",
         [](TableSnapshot& s) {
             s.objects.at({"map", "dispatch"})["elem"].erase(0);
         },
         "80     drop    closed   yes     no            0     0        -        -        -\n"},
        {"port 80's chain gone",
         [](TableSnapshot& s) {
             s.objects.erase({"chain", "port_80"});
         },
         "22     reject  required no      no            1     2        3        0        0\n"},
        {"no input chain",
         [](TableSnapshot& s) {
             s.objects.erase({"chain", "input"});
         },
         ""},
        {"no counters, nothing used",
         [](TableSnapshot& s) {
             s.counters.clear();
             s.invalidated.clear();
         },
         "22     reject  required no      no            2     0        -        -        -\n"
         "80     drop    closed   yes     no            0     0        -        -        -\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        TableSnapshot table = small();
        c.change(table);
        EXPECT_EQ(status_report(table, std::set<std::uint16_t>{}, missing),
                  heading + c.rows + missing_footer)
            << c.what;
    }
}

// A rule in front that accepts every packet makes a port that needs no knock: it is not shown as
// one that does.
TEST(StatusTest, AChainThatLetsEverythingInFirstIsChanged) {
    TableSnapshot table = small();
    auto& rules = table.objects.at({"chain", "port_22"})["rules"];
    rules.insert(rules.begin(), accept_rule);
    EXPECT_EQ(
        status_report(table, std::set<std::uint16_t>{}, missing),
        std::string(heading) +
            "22     ?       changed  no      no            1     2        3        0        0\n"
            "80     drop    closed   yes     no            0     0        -        -        -\n" +
            missing_footer);
}

class DaemonStatusTest : public ::testing::Test {
  protected:
    // Port 22 audited with two keys, since 1797411600 (2026-12-16 10:00:00 +0100).
    static DaemonStatus daemon(Audit audit) {
        PortKnocks knocks{audit,
                          {{{"alice", "776fe058"}, {3, audit == Audit::All ? 1u : 0u, 1797415205}},
                           {{"2", "99aa00ff"}, {}}},
                          {0, audit == Audit::All ? 4u : 0u, std::nullopt}};
        return {1797411600, true, {{22, knocks}}};
    }

  private:
    testing::TimeZone zone_{"<+01>-1"};  // one hour east of UTC, with no tz database needed
};

// Under an audited port, a line per key with the daemon's counts of attempts; refused ones only
// where they are recorded, and those of no key's number only when there are some.
TEST_F(DaemonStatusTest, KeyLinesUnderEachAuditedPort) {
    const TableSnapshot table = small();
    const std::string row22 =
        "22     reject  required no      no            1     2        3        0        0\n";
    const std::string row80 =
        "80     drop    closed   yes     no            0     0        -        -        -\n";
    const std::string since =
        "Per key: connection attempts since the daemon started at 2026-12-16 10:00:00 +0100, on "
        "audited ports. The columns admitted, replayed and refused count SYNs since the table was "
        "made.\n";
    const std::string owned = "The table has an owner: no other process can change it.\n";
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
    // A port that is not audited says so; one closed to everybody has nothing to say.
    DaemonStatus unaudited = daemon(Audit::All);
    unaudited.knocks.clear();
    EXPECT_EQ(status_report(table, std::set<std::uint16_t>{}, unaudited),
              heading + row22 +
                  "       no counts per key: the port is not audited, so the daemon sees none of "
                  "its knocks\n" +
                  row80 + since + owned);
}

// The same as one document: every column, the kernel's counters of SYNs, the keys' attempts.
TEST_F(DaemonStatusTest, TheJsonDocumentHoldsTheSame) {
    const auto json = nlohmann::json::parse(
        status_json(small(), std::set<std::uint16_t>{22}, daemon(Audit::All)));
    EXPECT_EQ(json.at("daemon"), (nlohmann::json{{"started", 1797411600}, {"table_owner", true}}));
    EXPECT_TRUE(json.at("counts_missing").is_null());
    ASSERT_EQ(json.at("ports").size(), 2u);
    EXPECT_EQ(json.at("ports")[0], nlohmann::json::parse(R"({
        "port": 22, "policy": "reject", "knock": "required", "forward": false,
        "listening": true, "live": 1, "used": 2,
        "syns": {"admitted": 3, "replayed": 0, "refused": 0},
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
        "audit": "none", "keys": null, "no_key": null})"));

    const auto without = nlohmann::json::parse(status_json(small(), std::nullopt, missing));
    EXPECT_TRUE(without.at("daemon").is_null());
    EXPECT_EQ(without.at("counts_missing"), missing.error());
    EXPECT_TRUE(without.at("ports")[0].at("listening").is_null());
    EXPECT_TRUE(without.at("ports")[0].at("audit").is_null());
    EXPECT_TRUE(without.at("ports")[0].at("keys").is_null());
}

// Any listening socket counts, on any address, IPv4 or IPv6; other states do not.
TEST(StatusTest, ListeningPortsAreReadFromTheKernelsListing) {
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
