/*
 * Builds the text of nft objects' names and of rule fragments, and reads some names back. Port
 * chains and budget sets go both ways: one function formats the name, and its counterpart parses a
 * listed name into its port, set and family, or gives none. The other names are only written.
 * Everything here works on its arguments and constants alone, so equal input gives equal names in
 * each call.
 */
#include "daemon/nftables/layout.h"

#include <charconv>
#include <iterator>

#include <fmt/format.h>

namespace halvoran {

// Priority filter + 20 puts both chains after those at filter's own priority on the same hook. A
// packet whose port has no element in the map falls through to the accept policy.
const Dispatcher input_dispatcher{
    "input", "dispatch", "tcp dport vmap @dispatch",
    "{ type filter hook input priority filter + 20; policy accept; }"};
const Dispatcher forward_dispatcher{
    "forward", "forward_dispatch", "meta l4proto tcp ct original proto-dst vmap @forward_dispatch",
    "{ type filter hook forward priority filter + 20; policy accept; }"};

std::string words(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string& part : parts) {
        // Skipping empty parts before adding the space keeps single spaces: "a", "", "b" gives "a
        // b".
        if (part.empty()) continue;
        if (!text.empty()) text += ' ';
        text += part;
    }
    return text;
}

std::string log_statement(const std::string& prefix, std::uint16_t group) {
    if (prefix.empty()) return fmt::format("log group {}", group);
    return fmt::format("log prefix \"{}\" group {}", prefix, group);
}

std::string port_chain_name(std::uint16_t port) { return fmt::format("port_{}", port); }

std::optional<std::uint16_t> port_of_chain(std::string_view name) {
    constexpr std::string_view prefix = "port_";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), port);
    // The prefix is gone by now, so a leading zero rejects both "port_022" and "port_0", and
    // from_chars reports "port_70000" as out of range. Only spellings that port_chain_name()
    // writes get through.
    if (error != std::errc() || end != name.data() + name.size() || name.starts_with('0')) {
        return std::nullopt;
    }
    return port;
}

std::string counter_name(std::uint16_t port, Counted what) {
    // Indexed by the enum's value, so the order must follow Counted.
    constexpr std::string_view names[] = {"admitted", "replayed", "refused"};
    return fmt::format("{}_{}", names[static_cast<int>(what)], port);
}

std::string audit_limit_name(std::uint16_t port) { return fmt::format("audit_{}", port); }

std::string source_set_name(SourceList list, bool ipv6, std::uint16_t lowest_port) {
    return fmt::format("{}_ipv{}_{}", list == SourceList::Allow ? "allow" : "exempt", ipv6 ? 6 : 4,
                       lowest_port);
}

namespace {

// In the order of BudgetSet: writing a name indexes this array by the enum, and reading one casts
// the index back.
constexpr std::string_view budget_set_words[] = {"tracked", "guessing", "blocked", "trusted"};

}  // namespace

std::string budget_set_name(BudgetSet set, bool ipv6, std::uint16_t lowest_port) {
    return fmt::format("{}_ipv{}_{}", budget_set_words[static_cast<int>(set)], ipv6 ? 6 : 4,
                       lowest_port);
}

std::optional<BudgetSetName> budget_set_of(std::string_view name) {
    for (std::size_t i = 0; i < std::size(budget_set_words); ++i) {
        for (const bool ipv6 : {false, true}) {
            const std::string prefix = fmt::format("{}_ipv{}_", budget_set_words[i], ipv6 ? 6 : 4);
            if (!name.starts_with(prefix)) continue;
            std::uint16_t port = 0;
            const std::string_view digits = name.substr(prefix.size());
            const auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), port);
            // No other prefix can match once this one has, so a bad port ends the search.
            // "blocked_ipv4_22" gives Blocked, IPv4 and 22; "blocked_ipv4_22x" gives none.
            if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
            return BudgetSetName{static_cast<BudgetSet>(i), ipv6, port};
        }
    }
    return std::nullopt;
}

std::string counter_name(std::uint16_t lowest_port, BudgetCount what) {
    constexpr std::string_view names[] = {"blocked", "blocks", "untracked"};
    return fmt::format("{}_{}", names[static_cast<int>(what)], lowest_port);
}

}  // namespace halvoran
