#include "daemon/main/status.h"

#include <map>
#include <set>

#include <fmt/format.h>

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

// An audited port's counter, "-" when it has none.
std::string count(const TableSnapshot& table, std::uint16_t port, Counted what) {
    const auto counter = table.counters.find(counter_name(port, what));
    if (counter == table.counters.end()) return "-";
    return std::to_string(counter->second.packets);
}

// Port, policy, knock, forward, listening, live, used, and the counters of an audited port.
constexpr const char* row = "{:<6} {:<7} {:<8} {:<7} {:<9} {:>5} {:>5} {:>8} {:>8} {:>8}\n";

}  // namespace

std::string status_report(const TableSnapshot& table,
                          const std::optional<std::set<std::uint16_t>>& listening) {
    std::map<std::uint16_t, std::set<std::uint32_t>> used;
    for (const Number& number : table.invalidated) used[number.port].insert(number.seq);
    std::map<std::uint16_t, std::set<std::uint32_t>> live;
    for (const Number& number : table.valid) {
        if (!used[number.port].contains(number.seq)) live[number.port].insert(number.seq);
    }
    const bool dispatching = table.objects.contains({"chain", std::string(input_dispatcher.chain)});
    const std::set<std::uint16_t> forwarded = dispatched_ports(table, forward_dispatcher.map);
    std::string report = fmt::format(row, "port", "policy", "knock", "forward", "listening", "live",
                                     "used", "admitted", "replayed", "refused");
    for (const std::uint16_t port : dispatched_ports(table, input_dispatcher.map)) {
        const auto chain = table.objects.find({"chain", port_chain_name(port)});
        if (!dispatching || chain == table.objects.end()) continue;
        const Form chain_form = form(chain->second);
        const char* listens = !listening ? "?" : listening->contains(port) ? "yes" : "no";
        report += fmt::format(
            row, port, chain_form.policy, chain_form.knock, forwarded.contains(port) ? "yes" : "no",
            listens, live[port].size(), used[port].size(), count(table, port, Counted::Admitted),
            count(table, port, Counted::Replayed), count(table, port, Counted::Refused));
    }
    return report;
}

int run_status() {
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
    fmt::print("{}", status_report(*table, listening_tcp_ports()));
    return 0;
}

}  // namespace halvoran
