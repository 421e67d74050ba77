#include "daemon/main/status.h"

#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/local_time.h"
#include "daemon/core/printable.h"
#include "daemon/main/listening.h"
#include "daemon/nftables/context.h"
#include "daemon/nftables/layout.h"
#include "daemon/nftables/table.h"

namespace halvoran {
namespace {

struct Form {
    std::string policy;  // "drop", "reject", or "?" when the chain has neither form
    std::string knock;   // "required", "closed" or "changed"
};

// The verdict of the last statement of the chain's last rule: what meets a packet that no rule
// before let in.
std::optional<Policy> last_verdict(const nlohmann::json& chain) {
    const auto& rules = chain.value("rules", nlohmann::json::array());
    if (!rules.is_array() || rules.empty()) return std::nullopt;
    nlohmann::json last = rules.back();
    last["rules"] = nlohmann::json::array({rules.back()});
    return closed_policy(last);
}

// Whether a rule that lets packets in is one of the open form's: established connections, the
// host's own connections or exempt sources, or a valid number.
bool admits_as_the_open_form_does(const nlohmann::json& rule) {
    const std::string text = rule.dump();
    if (text.find(fmt::format("\"@{}\"", valid_set)) != std::string::npos ||
        text.find("\"@exempt_") != std::string::npos) {
        return true;
    }
    const auto& statements = rule.value("expr", nlohmann::json::array());
    if (!statements.is_array() || statements.size() != 2 || !statements[0].is_object()) {
        return false;
    }
    const auto& match = statements[0].value("match", nlohmann::json());
    if (!match.is_object()) return false;
    const auto& left = match.value("left", nlohmann::json());
    const auto& right = match.value("right", nlohmann::json());
    return (left == nlohmann::json{{"ct", {{"key", "state"}}}} && right == "established") ||
           (left == nlohmann::json{{"meta", {{"key", "iif"}}}} && right == "lo");
}

// The chain's form: its policy and whether a knock is required (it looks numbers up in both
// sequence sets, lets nothing else in, and refuses the rest), nothing gets in, or it is neither.
Form form(const nlohmann::json& chain) {
    if (const auto closed = closed_policy(chain)) {
        return {std::string(policy_text(*closed)), "closed"};
    }
    const std::string rules = chain.dump();
    const auto policy = last_verdict(chain);
    bool admits_otherwise = false;
    for (const auto& rule : chain.value("rules", nlohmann::json::array())) {
        const auto& statements = rule.value("expr", nlohmann::json::array());
        if (statements.is_array() && !statements.empty() && statements.back().is_object() &&
            statements.back().contains("accept") && !admits_as_the_open_form_does(rule)) {
            admits_otherwise = true;
        }
    }
    if (policy && !admits_otherwise &&
        rules.find(fmt::format("\"@{}\"", valid_set)) != std::string::npos &&
        rules.find(fmt::format("\"@{}\"", invalidated_set)) != std::string::npos) {
        return {std::string(policy_text(*policy)), "required"};
    }
    return {"?", "changed"};
}

// An audited port's counter of SYNs; none when it has none.
std::optional<std::uint64_t> count(const TableSnapshot& table, std::uint16_t port, Counted what) {
    const auto counter = table.counters.find(counter_name(port, what));
    if (counter == table.counters.end()) return std::nullopt;
    return counter->second.packets;
}

std::string count_text(std::optional<std::uint64_t> count) {
    return count ? std::to_string(*count) : "-";
}

// What the table shows of one port.
struct PortRow {
    std::uint16_t port;
    Form form;
    bool forwarded;
    std::optional<bool> listening;
    std::size_t live;
    std::size_t used;
    std::optional<std::uint64_t> admitted, replayed, refused;  // SYNs
};

// The ports that the table dispatches to their chains, in port order.
std::vector<PortRow> port_rows(const TableSnapshot& table,
                               const std::optional<std::set<std::uint16_t>>& listening) {
    std::map<std::uint16_t, std::set<std::uint32_t>> used;
    for (const Number& number : table.invalidated) used[number.port].insert(number.seq);
    std::map<std::uint16_t, std::set<std::uint32_t>> live;
    for (const Number& number : table.valid) {
        if (!used[number.port].contains(number.seq)) live[number.port].insert(number.seq);
    }
    std::vector<PortRow> rows;
    const bool dispatching = table.objects.contains({"chain", std::string(input_dispatcher.chain)});
    if (!dispatching) return rows;
    const std::set<std::uint16_t> forwarded = dispatched_ports(table, forward_dispatcher.map);
    for (const std::uint16_t port : dispatched_ports(table, input_dispatcher.map)) {
        const auto chain = table.objects.find({"chain", port_chain_name(port)});
        if (chain == table.objects.end()) continue;
        rows.push_back({port, form(chain->second), forwarded.contains(port),
                        listening ? std::optional<bool>(listening->contains(port)) : std::nullopt,
                        live[port].size(), used[port].size(), count(table, port, Counted::Admitted),
                        count(table, port, Counted::Replayed),
                        count(table, port, Counted::Refused)});
    }
    return rows;
}

// Port, policy, knock, forward, listening, live, used, and the counters of an audited port.
constexpr const char* row = "{:<6} {:<7} {:<8} {:<7} {:<9} {:>5} {:>5} {:>8} {:>8} {:>8}\n";
constexpr std::string_view indent = "       ";

// ": 3 admitted, 1 refused, last admitted TIME"; refused only where they are recorded.
std::string counts_text(const KnockCounts& counts, Audit audit) {
    std::string text = fmt::format("{} admitted", counts.admitted);
    if (audit == Audit::All) text += fmt::format(", {} refused", counts.refused);
    if (counts.last_admitted) text += ", last admitted " + local_time(*counts.last_admitted);
    return text;
}

// The lines under a port's row: its keys' counts, or why it has none; none under a port that is
// closed to everybody.
std::string key_lines(const PortRow& port, const DaemonStatus& daemon) {
    const auto knocks = daemon.knocks.find(port.port);
    if (knocks == daemon.knocks.end()) {
        if (port.form.knock == "closed") return "";
        return fmt::format(
            "{}no counts per key: the port is not audited, so the daemon sees none "
            "of its knocks\n",
            indent);
    }
    const Audit audit = knocks->second.audit;
    std::string lines;
    for (const KeyKnocks& key : knocks->second.keys) {
        lines += fmt::format("{}key {} ({}): {}\n", indent, printable(key.key.name),
                             key.key.fingerprint, counts_text(key.counts, audit));
    }
    // Admitted attempts without a key's number are rare (the daemon had not computed it yet).
    const KnockCounts& no_key = knocks->second.no_key;
    if (no_key.admitted > 0) {
        lines += fmt::format("{}no key's number: {}\n", indent, counts_text(no_key, audit));
    } else if (no_key.refused > 0) {
        lines += fmt::format("{}no key's number: {} refused\n", indent, no_key.refused);
    }
    return lines;
}

constexpr std::string_view syns_since_the_table =
    "The columns admitted, replayed and refused count SYNs since the table was made.";

}  // namespace

std::string status_report(const TableSnapshot& table,
                          const std::optional<std::set<std::uint16_t>>& listening,
                          const DaemonReport& daemon) {
    std::string report = fmt::format(row, "port", "policy", "knock", "forward", "listening", "live",
                                     "used", "admitted", "replayed", "refused");
    for (const PortRow& port : port_rows(table, listening)) {
        const char* listens = !port.listening ? "?" : *port.listening ? "yes" : "no";
        report += fmt::format(row, port.port, port.form.policy, port.form.knock,
                              port.forwarded ? "yes" : "no", listens, port.live, port.used,
                              count_text(port.admitted), count_text(port.replayed),
                              count_text(port.refused));
        if (daemon) report += key_lines(port, *daemon);
    }
    if (!daemon) {
        return report +
               fmt::format("No counts per key: {}. {}\n", daemon.error(), syns_since_the_table);
    }
    report += fmt::format(
        "Per key: connection attempts since the daemon started at {}, on audited ports. {}\n",
        local_time(daemon->started), syns_since_the_table);
    report += daemon->owned
                  ? "The table has an owner: no other process can change it.\n"
                  : "The table has no owner: other processes can change it, and the daemon "
                    "restores it.\n";
    return report;
}

std::string status_json(const TableSnapshot& table,
                        const std::optional<std::set<std::uint16_t>>& listening,
                        const DaemonReport& daemon) {
    const auto optional = [](const auto& value) {
        return value ? nlohmann::json(*value) : nlohmann::json();
    };
    nlohmann::json ports = nlohmann::json::array();
    for (const PortRow& port : port_rows(table, listening)) {
        nlohmann::json entry = {
            {"port", port.port},
            {"policy",
             port.form.policy == "?" ? nlohmann::json() : nlohmann::json(port.form.policy)},
            {"knock", port.form.knock},
            {"forward", port.forwarded},
            {"listening", optional(port.listening)},
            {"live", port.live},
            {"used", port.used},
            {"syns",
             {{"admitted", optional(port.admitted)},
              {"replayed", optional(port.replayed)},
              {"refused", optional(port.refused)}}},
            {"audit", nullptr},
            {"keys", nullptr},
            {"no_key", nullptr}};
        if (daemon) {
            const auto knocks = daemon->knocks.find(port.port);
            if (knocks == daemon->knocks.end()) {
                entry["audit"] = audit_text(Audit::None);
            } else {
                entry.update(port_knocks_json(knocks->second));
            }
        }
        ports.push_back(std::move(entry));
    }
    nlohmann::json json = {{"ports", std::move(ports)}};
    if (daemon) {
        json["daemon"] = {{"started", daemon->started}, {"table_owner", daemon->owned}};
        json["counts_missing"] = nullptr;
    } else {
        json["daemon"] = nullptr;
        json["counts_missing"] = daemon.error();
    }
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int run_status(bool json) {
    NftContext nft;
    const auto table = read_table(nft);
    if (!table) {
        fmt::print(stderr, "{}\n", table.error().text());
        return 1;
    }
    if (!table->exists) {
        fmt::print(stderr,
                   "No table inet halvoran in this network namespace, so no port is protected: is "
                   "the daemon running? See systemctl status halvoran-nftables\n");
        return 1;
    }
    const auto listening = listening_tcp_ports();
    const DaemonReport daemon = read_status_file();
    fmt::print("{}", json ? status_json(*table, listening, daemon)
                          : status_report(*table, listening, daemon));
    return 0;
}

}  // namespace halvoran
