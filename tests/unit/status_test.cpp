// The status report: counts per port, never a number.
#include "daemon/main/status.h"

#include <gtest/gtest.h>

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

    const std::string report = status_report(table);
    EXPECT_EQ(report,
              "port   policy  state    forward  live  used admitted replayed  refused\n"
              "22     reject  open     yes         2     2        -        -        -\n"
              "80     drop    closed   no          0     0        -        -        -\n"
              "443    ?       changed  no          0     0        -        -        -\n"
              "2222   drop    open     no          0     0        3        1       40\n");
    EXPECT_EQ(report.find("100000"), std::string::npos);
}

}  // namespace
}  // namespace halvoran
