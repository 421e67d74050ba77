// The daemon's status file, which --status reads: what the daemon made of each port and what it
// counted; what it writes reads back the same, and anything else is refused with a reason.
#include "daemon/main/status_file.h"

#include <gtest/gtest.h>

#include "daemon/config/mapping.h"
#include "daemon/nftables/port_chain.h"

namespace halvoran {
namespace {

TEST(StatusFileTest, WhatTheDaemonWritesReadsBack) {
    const DaemonStatus status{
        1797411600,
        true,
        {{22,
          {PortForm::Required,
           Policy::Reject,
           true,
           {"loopback", "10.0.0.0/8", "2001:db8::/32"},
           PortBudget{{30, 900, 86400}, 22},
           "0123456789abcdef"}},
         {80, {PortForm::Closed, Policy::Drop, false, {}, std::nullopt, "fedcba9876543210"}},
         {2222, {PortForm::Required, Policy::Drop, false, {}, PortBudget{{30, 900, 86400}, 22}}}},
        {{22,
          {Audit::All,
           {{{"alice", "776fe058"}, {3, 1, 1797415205}}, {{"2", "99aa00ff"}, {}}},
           {1, 4, 1797415100}}},
         {2222, {Audit::Admitted, {{{"caf\xc3\xa9 \"1\"", "1a2b3c4d"}, {7, 0, 1797415000}}}, {}}}}};
    const std::string text = status_text(status);
    const auto read = read_status_text(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, status);
    EXPECT_TRUE(text.ends_with("}\n"));
    EXPECT_EQ(read_status_text(status_text({})).value(), DaemonStatus{});
}

TEST(StatusFileTest, AnythingElseIsRefused) {
    const std::string port =
        R"({"port": 22, "form": "required", "policy": "drop", "forward": false, )"
        R"("exempt": ["loopback"], "guess_limit": {"guesses": 30, "block": 900, "trust": 0, )"
        R"("budget_port": 22}, "chain": "0123456789abcdef"})";
    const std::string knocks = R"({"port": 22, "audit": "all", "keys": [], )"
                               R"("no_key": {"admitted": 0, "refused": 0, "last_admitted": null}})";
    const auto with = [](const std::string& ports, const std::string& knocks) {
        return R"({"started": 1, "table_owner": false, "ports": [)" + ports + R"(], "knocks": [)" +
               knocks + "]}";
    };
    const std::string good = with(port, knocks);
    ASSERT_TRUE(read_status_text(good));
    ASSERT_TRUE(read_status_text(with(port, "")));
    // `good` with the first `from` replaced by `to`.
    const auto odd = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"", "not a JSON object"},
        {"{\"started\": 1", "not a JSON object"},
        {R"([{"started": 1, "table_owner": false, "ports": [], "knocks": []}])",
         "not a JSON object"},
        {R"({"table_owner": false, "ports": [], "knocks": []})", "not the daemon's status"},
        {R"({"started": -1, "table_owner": false, "ports": [], "knocks": []})",
         "not the daemon's status"},
        {R"({"started": 1, "table_owner": "yes", "ports": [], "knocks": []})",
         "not the daemon's status"},
        // A file of the version before, which had no forms.
        {R"({"started": 1, "table_owner": false, "ports": []})", "not the daemon's status"},
        {with("22", ""), "a port's entry that does not read"},
        {with(R"({"port": 22})", ""), "a port's entry that does not read"},
        {odd("\"required\"", "\"open\""), "a port's entry that does not read"},
        {odd("\"drop\"", "\"accept\""), "a port's entry that does not read"},
        {odd("\"port\": 22", "\"port\": 65536"), "a port's entry that does not read"},
        {odd("\"forward\": false", "\"forward\": 0"), "a port's entry that does not read"},
        {odd("[\"loopback\"]", "\"loopback\""), "a port's entry that does not read"},
        {odd("[\"loopback\"]", "[1]"), "a port's entry that does not read"},
        {odd("\"guesses\": 30", "\"guesses\": -30"), "a port's entry that does not read"},
        {odd("\"budget_port\": 22", "\"budget_port\": 65536"), "a port's entry that does not read"},
        {odd("\"chain\": \"0123456789abcdef\"", "\"chain\": null"),
         "a port's entry that does not read"},
        {with(port, "22"), "a port's counts that do not read"},
        {odd("\"all\"", "\"some\""), "a port's counts that do not read"},
        {odd("\"admitted\": 0", "\"admitted\": \"0\""), "a port's counts that do not read"},
    };
    for (const auto& c : cases) {
        const auto read = read_status_text(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.reason) << c.text;
    }
}

// Each port as the daemon made it: an open one with its configuration's policy, forward, exempt
// sources and budget, shared by the ports with the same budget under the lowest one's name; a
// port left closed with its policy; each with the digest of the chain that the daemon read back.
TEST(StatusFileTest, TheDaemonsStatusTellsHowItMadeEachPort) {
    const auto config = parse_config(
        "global: {psk: g}\n"
        "ports: {22: {exempt: [loopback, 10.0.0.0/8, \"2001:db8::/32\"], forward: true},\n"
        "  2222: {reject: true}, 3000: {guess_limit: {guesses: 5}}, 4000: {guess_limit: off}}\n");
    ASSERT_TRUE(config);
    Protection protection{*config, {}, {{80, {80, Policy::Reject, true}}}, {}, true};
    const nlohmann::json open = {{"rules", nlohmann::json::array({{{"expr", "open"}}})}};
    const nlohmann::json closed = {{"rules", nlohmann::json::array({{{"expr", "closed"}}})}};
    protection.reference.objects[{"chain", "port_22"}] = open;
    protection.reference.objects[{"chain", "port_80"}] = closed;
    const Knocks knocks = {{22, {Audit::Admitted, {}, {}}}};
    const PortBudget standard{{}, 22};

    EXPECT_EQ(
        daemon_status(protection, 1797411600, knocks),
        (DaemonStatus{
            1797411600,
            true,
            {{22,
              {PortForm::Required,
               Policy::Drop,
               true,
               {"loopback", "10.0.0.0/8", "2001:db8::/32"},
               standard,
               chain_digest(open)}},
             {80, {PortForm::Closed, Policy::Reject, true, {}, std::nullopt, chain_digest(closed)}},
             // A chain that the daemon's reading lacks has a digest that no chain has.
             {2222, {PortForm::Required, Policy::Reject, false, {}, standard, ""}},
             {3000,
              {PortForm::Required, Policy::Drop, false, {}, PortBudget{{5, 900, 86400}, 3000}, ""}},
             {4000, {PortForm::Required, Policy::Drop, false, {}, std::nullopt, ""}}},
            knocks}));
}

}  // namespace
}  // namespace halvoran
