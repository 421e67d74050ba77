#include "daemon/main/status.h"

#include <nftables/libnftables.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "daemon/main/listening.h"
#include "daemon/nftables/context.h"
#include "daemon/nftables/port_chain.h"
#include "daemon/nftables/sets.h"

namespace halvoran {
namespace {

std::optional<std::uint16_t> port_of_chain(std::string_view name) {
    if (!name.starts_with("port_")) return std::nullopt;
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(name.data() + 5, name.data() + name.size(), port);
    if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return port;
}

bool dispatches(const TableState& table, const char* chain, const std::string& rule) {
    const auto listed = table.chains.find(chain);
    return listed != table.chains.end() &&
           std::ranges::any_of(listed->second.rules,
                               [&](const ListedRule& r) { return r.text == rule; });
}

// The chain's form: its policy and whether a knock is required or nothing gets in, or that it
// is neither form.
std::pair<std::string, std::string> form(std::uint16_t port, const ListedChain& chain) {
    std::vector<std::string> rules;
    for (const ListedRule& rule : chain.rules) rules.push_back(rule.text);
    for (const Policy policy : {Policy::Drop, Policy::Reject}) {
        const std::string name(policy_text(policy));
        if (rules == open_rules(port, policy)) return {name, "required"};
        if (rules == closed_rules(policy)) return {name, "closed"};
    }
    return {"?", "changed"};
}

// Port, policy, knock, forward, listening, live and used.
constexpr const char* row = "{:<6} {:<7} {:<8} {:<7} {:<9} {:>5} {:>5}\n";

}  // namespace

std::string status_report(const TableState& table,
                          const std::optional<std::set<std::uint16_t>>& listening) {
    std::map<std::uint16_t, std::string> lines;  // in the order of the port numbers
    for (const auto& [name, chain] : table.chains) {
        const auto port = port_of_chain(name);
        if (!port || !dispatches(table, "input", dispatch_rule(*port))) continue;
        const auto [policy, knock] = form(*port, chain);
        const auto elements = [&](const std::string& set) {
            const auto found = table.elements.find(set);
            return found == table.elements.end() ? std::vector<Element>{} : found->second;
        };
        std::set<std::uint32_t> used;
        for (const Element& e : elements(invalidated_set_name(*port))) used.insert(e.seq);
        std::set<std::uint32_t> live;
        for (const Element& e : elements(valid_set_name(*port))) {
            if (!used.contains(e.seq)) live.insert(e.seq);
        }
        const char* listens = !listening ? "?" : listening->contains(*port) ? "yes" : "no";
        lines[*port] =
            fmt::format(row, *port, policy, knock,
                        dispatches(table, "forward", forward_dispatch_rule(*port)) ? "yes" : "no",
                        listens, live.size(), used.size());
    }
    std::string report =
        fmt::format(row, "port", "policy", "knock", "forward", "listening", "live", "used");
    for (const auto& [port, line] : lines) report += line;
    return report;
}

int run_status() {
    NftContext nft;
    nft.set_output_flags(NFT_CTX_OUTPUT_HANDLE | NFT_CTX_OUTPUT_NUMERIC_TIME);
    const auto listing = nft.command("list ruleset");
    if (!listing) {
        fmt::print(stderr, "{}\n", listing.error().text());
        return 1;
    }
    const TableState table = read_table_state(*listing);
    if (!table.exists) {
        fmt::print(stderr,
                   "No table inet halvoran in this network namespace, so no port is protected: is "
                   "the daemon running? See systemctl status halvoran-nftables\n");
        return 1;
    }
    fmt::print("{}", status_report(table, listening_tcp_ports()));
    return 0;
}

}  // namespace halvoran
