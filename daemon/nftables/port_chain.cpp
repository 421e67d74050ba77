#include "daemon/nftables/port_chain.h"

#include <charconv>

#include <fmt/format.h>

#include "daemon/nftables/sets.h"

namespace halvoran {
namespace {

// The policy on its own. A reset needs the TCP match, which nft lists as part of the rule.
std::string policy_rule(Policy policy) {
    return policy == Policy::Reject ? fmt::format("meta l4proto tcp {}", policy_verdict(policy))
                                    : std::string(policy_verdict(policy));
}

std::optional<std::uint16_t> port_number(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || text.starts_with('0')) {
        return std::nullopt;
    }
    return port;
}

}  // namespace

const Dispatcher input_dispatcher{"input", "dispatch", "tcp dport vmap @dispatch", "tcp dport "};
const Dispatcher forward_dispatcher{"forward", "forward_dispatch",
                                    "meta l4proto tcp ct original proto-dst vmap @forward_dispatch",
                                    "meta l4proto tcp ct original proto-dst "};

std::string port_chain_name(std::uint16_t port) { return fmt::format("port_{}", port); }

std::vector<std::string> open_rules(std::uint16_t port, Policy policy) {
    const std::string valid = valid_set_name(port);
    const std::string invalidated = invalidated_set_name(port);
    // A used number goes into the invalidated set before the packet is accepted, and the
    // invalidated set is checked first: each number opens the port once.
    return {"ct state established accept",
            fmt::format("tcp sequence @{} {}", invalidated, policy_verdict(policy)),
            fmt::format("tcp sequence @{} add @{} {{ tcp sequence }} accept", valid, invalidated),
            policy_rule(policy)};
}

std::vector<std::string> closed_rules(Policy policy) { return {policy_rule(policy)}; }

std::string dispatch_verdict(std::uint16_t port) {
    return fmt::format("jump {}", port_chain_name(port));
}

std::optional<std::uint16_t> dispatched_port(std::string_view key, std::string_view verdict) {
    const auto port = port_number(key);
    if (!port || verdict != dispatch_verdict(*port)) return std::nullopt;
    return port;
}

std::optional<std::uint16_t> rule_dispatched_port(const Dispatcher& dispatcher,
                                                  std::string_view rule) {
    if (!rule.starts_with(dispatcher.rule_per_port)) return std::nullopt;
    rule.remove_prefix(dispatcher.rule_per_port.size());
    const auto space = rule.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    return dispatched_port(rule.substr(0, space), rule.substr(space + 1));
}

}  // namespace halvoran
