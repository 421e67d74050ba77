// The status report: counts per port, never a number, and the ports that a service listens on.
#include "daemon/main/status.h"

#include <sstream>

#include <gtest/gtest.h>

#include "daemon/main/listening.h"
#include "daemon/nftables/port_chain.h"

namespace halvoran {
namespace {

TEST(StatusTest, CountsPerDispatchedPortAndNoNumber) {
    TableState table;
    table.exists = true;
    const auto rules = [](const std::vector<std::string>& texts) {
        std::vector<ListedRule> listed;
        for (const auto& text : texts) listed.push_back({text, 1});
        return listed;
    };
    table.chains["input"] = {"type filter hook input priority 20; policy accept;",
                             rules({std::string(input_dispatcher.rule)})};
    table.chains["forward"] = {"type filter hook forward priority 20; policy accept;",
                               rules({std::string(forward_dispatcher.rule)})};
    table.maps["dispatch"] = {"type inet_service : verdict",
                              ListedElements{{"22", "jump port_22"},
                                             {"80", "jump port_80"},
                                             {"443", "jump port_443"},
                                             {"2222", "jump port_2222"},
                                             {"9", "accept"}}};
    table.maps["forward_dispatch"] = {"type inet_service : verdict",
                                      ListedElements{{"22", "jump port_22"}}};
    table.chains["port_22"] = {std::nullopt, rules(open_rules({22, Policy::Reject}))};
    table.chains["port_80"] = {std::nullopt, rules(closed_rules(Policy::Drop))};
    table.chains["port_443"] = {std::nullopt, rules({"accept"})};
    table.chains["port_2222"] = {std::nullopt,
                                 rules(open_rules({2222, Policy::Drop, Audit::All, true, 7411}))};
    table.counters = {{"admitted_2222", 3}, {"replayed_2222", 1}, {"refused_2222", 40}};
    table.chains["port_9"] = {std::nullopt, rules(closed_rules(Policy::Drop))};  // not dispatched
    table.elements["valid_seq_22"] = {{1000001, 30}, {1000002, 30}, {1000003, 5}};
    table.elements["invalidated_seq_22"] = {{1000002, 50}, {1000004, 10}};

    // A service listens on 22 and 443, and on 8080, which the table does not protect.
    const std::string report = status_report(table, std::set<std::uint16_t>{22, 443, 8080});
    EXPECT_EQ(report,
              "port   policy  knock    forward listening  live  used admitted replayed  refused\n"
              "22     reject  required yes     yes           2     2        -        -        -\n"
              "80     drop    closed   no      no            0     0        -        -        -\n"
              "443    ?       changed  no      yes           0     0        -        -        -\n"
              "2222   drop    required no      no            0     0        3        1       40\n");
    EXPECT_EQ(report.find("100000"), std::string::npos);

    // Where the listening sockets cannot be read, the column says so.
    const std::string unknown = status_report(table, std::nullopt);
    EXPECT_NE(
        unknown.find(
            "\n80     drop    closed   no      ?             0     0        -        -        -\n"),
        std::string::npos)
        << unknown;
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
