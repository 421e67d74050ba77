// The status report: counts per port, never a number, and the ports that a service listens on.
#include "daemon/main/status.h"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/main/listening.h"
#include "tests/unit/small_table.h"

namespace halvoran {
namespace {

constexpr const char* heading =
    "port   policy  knock    forward listening  live  used admitted replayed  refused\n";

TableSnapshot small() {
    auto snapshot = read_snapshot(testing::small_listing);
    EXPECT_TRUE(snapshot) << snapshot.error();
    return snapshot ? std::move(*snapshot) : TableSnapshot{};
}

const nlohmann::json accept_rule = {{"expr", {{{"accept", nullptr}}}}};

// Port 22's number 1001 is live and used: it counts as used only.
TEST(StatusTest, EachDispatchedPortOfTheKernelsListingInCountsAndNoNumber) {
    const TableSnapshot table = small();
    const std::string report = status_report(table, std::set<std::uint16_t>{22, 443});
    EXPECT_EQ(
        report,
        std::string(heading) +
            "22     reject  required no      yes           1     2        3        0        0\n"
            "80     drop    closed   yes     no            0     0        -        -        -\n");
    for (const char* number : {"999", "1001", "1002"}) {
        EXPECT_EQ(report.find(number), std::string::npos) << number;
    }
    EXPECT_EQ(
        status_report(table, std::nullopt),
        std::string(heading) +
            "22     reject  required no      ?             1     2        3        0        0\n"
            "80     drop    closed   yes     ?             0     0        -        -        -\n");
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
        EXPECT_EQ(status_report(table, std::set<std::uint16_t>{}), heading + c.rows) << c.what;
    }
}

// A rule in front that accepts every packet makes a port that needs no knock: it is not shown as
// one that does.
TEST(StatusTest, AChainThatLetsEverythingInFirstIsChanged) {
    TableSnapshot table = small();
    auto& rules = table.objects.at({"chain", "port_22"})["rules"];
    rules.insert(rules.begin(), accept_rule);
    EXPECT_EQ(
        status_report(table, std::set<std::uint16_t>{}),
        std::string(heading) +
            "22     ?       changed  no      no            1     2        3        0        0\n"
            "80     drop    closed   yes     no            0     0        -        -        -\n");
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
