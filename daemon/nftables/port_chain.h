// Each protected port's chain "port_{port}", and how the base chains send a port's traffic to it.
// Open, the chain lets established connections pass, admits a valid sequence number once and
// gives the rest the port's policy; closed, it gives every packet the policy.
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

// A base chain dispatches with one rule through a verdict map whose element for each port jumps
// to the port's chain: one lookup per packet, however many ports there are. The input chain
// looks up the destination port; the forward chain the port that the client dialed, as
// connection tracking recorded it, so that the client's key port stays the same when DNAT
// changes the port.
struct Dispatcher {
    std::string_view chain;  // "input"
    std::string_view map;    // "dispatch"
    std::string_view rule;   // the chain's one rule, as nft lists it
    // What an earlier version's rule for one port began with, before "PORT jump port_PORT".
    std::string_view rule_per_port;
};
extern const Dispatcher input_dispatcher;
extern const Dispatcher forward_dispatcher;

// The maps' declaration as nft lists it back and as "add map" takes it.
inline constexpr std::string_view dispatch_map_type = "type inet_service : verdict";

// The verdict of a port's element: "jump port_{port}".
std::string dispatch_verdict(std::uint16_t port);
// The port of an element whose key and verdict are exactly a port and the jump to its chain,
// nothing else, such as a jump to another port's chain.
std::optional<std::uint16_t> dispatched_port(std::string_view key, std::string_view verdict);

// The port of a rule with which an earlier version dispatched one port by itself: an upgrade
// must keep a port that such a rule sent to a closed chain closed.
std::optional<std::uint16_t> rule_dispatched_port(const Dispatcher& dispatcher,
                                                  std::string_view rule);

}  // namespace halvoran
