#include "daemon/nftables/port_chain.h"

#include <charconv>

#include <fmt/format.h>

#include "daemon/nftables/sets.h"

namespace halvoran {

std::string port_chain_name(std::uint16_t port) { return fmt::format("port_{}", port); }

namespace {

// The policy on its own. A reset needs the TCP match, which nft lists as part of the rule.
std::string policy_rule(Policy policy) {
    return policy == Policy::Reject ? fmt::format("meta l4proto tcp {}", policy_verdict(policy))
                                    : std::string(policy_verdict(policy));
}

}  // namespace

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

std::string dispatch_rule(std::uint16_t port) {
    return fmt::format("tcp dport {0} jump {1}", port, port_chain_name(port));
}

std::string forward_dispatch_rule(std::uint16_t port) {
    return fmt::format("meta l4proto tcp ct original proto-dst {0} jump {1}", port,
                       port_chain_name(port));
}

namespace {

// The port of a rule that reads `prefix`, a port number and whatever `rule_of` adds: exactly the
// daemon's rule for that port, nothing else, such as a jump to another port's chain.
std::optional<std::uint16_t> port_of(std::string_view rule, std::string_view prefix,
                                     std::string (*rule_of)(std::uint16_t)) {
    if (!rule.starts_with(prefix)) return std::nullopt;
    std::uint16_t port = 0;
    const char* digits = rule.data() + prefix.size();
    if (std::from_chars(digits, rule.data() + rule.size(), port).ec != std::errc()) {
        return std::nullopt;
    }
    if (rule != rule_of(port)) return std::nullopt;
    return port;
}

}  // namespace

std::optional<std::uint16_t> dispatched_port(std::string_view rule) {
    return port_of(rule, "tcp dport ", dispatch_rule);
}

std::optional<std::uint16_t> forward_dispatched_port(std::string_view rule) {
    return port_of(rule, "meta l4proto tcp ct original proto-dst ", forward_dispatch_rule);
}

}  // namespace halvoran
