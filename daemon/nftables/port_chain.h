// Each protected port's chain "port_{port}". Open, it lets established connections pass, admits
// a valid sequence number once and gives the rest the port's policy; closed, it gives every
// packet the policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nftables/policy.h"

namespace halvoran {

std::string port_chain_name(std::uint16_t port);

// The rules of each form, in order, as nft takes them and lists them back.
std::vector<std::string> open_rules(std::uint16_t port, Policy policy);
std::vector<std::string> closed_rules(Policy policy);

// The input chain's rule that sends the port's TCP traffic to the port's chain.
std::string dispatch_rule(std::uint16_t port);
// The port a rule of the input chain dispatches, when it is exactly a dispatch rule.
std::optional<std::uint16_t> dispatched_port(std::string_view rule);

// The forward chain's rule that sends the TCP traffic of connections that were opened to the
// port to the port's chain. It matches the port that the client dialed, as connection tracking
// recorded it, so that the client's key port stays the same when DNAT changes the port.
std::string forward_dispatch_rule(std::uint16_t port);
std::optional<std::uint16_t> forward_dispatched_port(std::string_view rule);

}  // namespace halvoran
