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

// Whether the dispatcher's chain looks its map up and the map sends the port to its chain.
bool dispatches(const TableState& table, const Dispatcher& dispatcher, std::uint16_t port) {
    const auto chain = table.chains.find(std::string(dispatcher.chain));
    const auto map = table.maps.find(std::string(dispatcher.map));
    if (chain == table.chains.end() || map == table.maps.end() || !map->second.elements) {
        return false;
    }
    const auto element = map->second.elements->find(std::to_string(port));
    return element != map->second.elements->end() && element->second == dispatch_verdict(port) &&
           std::ranges::any_of(chain->second.rules,
                               [&](const ListedRule& r) { return r.text == dispatcher.rule; });
}

// The group that the chain's log rules name; 0 when none does.
std::uint16_t nflog_group(const std::vector<std::string>& rules) {
    constexpr std::string_view word = " group ";
    for (const std::string& rule : rules) {
        const auto at = rule.rfind(word);
        if (at == std::string::npos) continue;
        std::uint16_t group = 0;
        std::from_chars(rule.data() + at + word.size(), rule.data() + rule.size(), group);
        return group;
    }
    return 0;
}

struct Form {
    std::string policy;  // "drop", "reject", or "?" when the chain has neither form
    std::string knock;   // "required", "closed" or "changed"
    Audit audit = Audit::None;
};

// The chain's form: its policy and whether a knock is required (in any of the ways an open
// chain may audit and check sources) or nothing gets in, or that it is neither form.
Form form(std::uint16_t port, const ListedChain& chain) {
    std::vector<std::string> rules;
    for (const ListedRule& rule : chain.rules) rules.push_back(rule.text);
    const std::uint16_t group = nflog_group(rules);
    for (const Policy policy : {Policy::Drop, Policy::Reject}) {
        const std::string name(policy_text(policy));
        if (rules == closed_rules(policy)) return {name, "closed"};
        for (const Audit audit : {Audit::None, Audit::Admitted, Audit::All}) {
            for (const bool allow : {false, true}) {
                if (rules == open_rules({port, policy, audit, allow, group})) {
                    return {name, "required", audit};
                }
            }
        }
    }
    return {"?", "changed"};
}

// An audited port's counter, "-" when it has none or it cannot be read.
std::string count(const TableState& table, std::uint16_t port, Counted what) {
    const auto counter = table.counters.find(counter_name(port, what));
    if (counter == table.counters.end() || !counter->second) return "-";
    return std::to_string(*counter->second);
}

// Port, policy, knock, forward, listening, live, used, and the counters of an audited port.
constexpr const char* row = "{:<6} {:<7} {:<8} {:<7} {:<9} {:>5} {:>5} {:>8} {:>8} {:>8}\n";

}  // namespace

std::string status_report(const TableState& table,
                          const std::optional<std::set<std::uint16_t>>& listening) {
    std::map<std::uint16_t, std::string> lines;  // in the order of the port numbers
    for (const auto& [name, chain] : table.chains) {
        const auto port = port_of_chain(name);
        if (!port || !dispatches(table, input_dispatcher, *port)) continue;
        const Form chain_form = form(*port, chain);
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
        const bool audited = chain_form.audit != Audit::None;
        lines[*port] = fmt::format(row, *port, chain_form.policy, chain_form.knock,
                                   dispatches(table, forward_dispatcher, *port) ? "yes" : "no",
                                   listens, live.size(), used.size(),
                                   audited ? count(table, *port, Counted::Admitted) : "-",
                                   audited ? count(table, *port, Counted::Replayed) : "-",
                                   audited ? count(table, *port, Counted::Refused) : "-");
    }
    std::string report = fmt::format(row, "port", "policy", "knock", "forward", "listening", "live",
                                     "used", "admitted", "replayed", "refused");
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
