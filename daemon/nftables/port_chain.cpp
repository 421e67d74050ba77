#include "daemon/nftables/port_chain.h"

#include <charconv>

#include <fmt/format.h>

#include "daemon/nftables/sets.h"

namespace halvoran {

std::string port_chain_name(std::uint16_t port) { return fmt::format("port_{}", port); }

std::vector<std::string> open_rules(std::uint16_t port, Policy policy) {
    const std::string valid = valid_set_name(port);
    const std::string invalidated = invalidated_set_name(port);
    // A used number goes into the invalidated set before the packet is accepted, and the
    // invalidated set is checked first: each number opens the port once.
    return {"ct state established accept",
            fmt::format("tcp sequence @{} {}", invalidated, policy_text(policy)),
            fmt::format("tcp sequence @{} add @{} {{ tcp sequence }} accept", valid, invalidated),
            std::string(policy_text(policy))};
}

std::vector<std::string> closed_rules(Policy policy) { return {std::string(policy_text(policy))}; }

std::string dispatch_rule(std::uint16_t port) {
    return fmt::format("tcp dport {0} jump {1}", port, port_chain_name(port));
}

std::optional<std::uint16_t> dispatched_port(std::string_view rule) {
    constexpr std::string_view prefix = "tcp dport ";
    if (!rule.starts_with(prefix)) return std::nullopt;
    std::uint16_t port = 0;
    const char* digits = rule.data() + prefix.size();
    if (std::from_chars(digits, rule.data() + rule.size(), port).ec != std::errc()) {
        return std::nullopt;
    }
    // Anything else, such as a jump to another port's chain, is not the daemon's rule.
    if (rule != dispatch_rule(port)) return std::nullopt;
    return port;
}

}  // namespace halvoran
