// Each protected port's chain "port_{port}": it admits a valid sequence number once, lets
// established connections pass and applies the port's policy to the rest.
#pragma once

#include <cstdint>

#include "daemon/error.h"
#include "daemon/nftables/context.h"
#include "daemon/nftables/policy.h"

namespace halvoran {

// Creates or refreshes the table, the port's chain, its two sets (default element timeout
// `timeout` seconds, `size` elements) and its dispatch rule in the input chain. Numbers
// already used stay refused; the valid set is emptied, so the caller publishes the current
// numbers again.
Result<> ensure_port_rules(std::uint16_t port, std::uint64_t timeout, Policy policy,
                           std::uint64_t size);

// leave_policy true: the port's chain keeps only its policy verdict (the port stays closed).
// leave_policy false: the port's dispatch rules, chain and sets are deleted.
Result<> remove_port_rules(std::uint16_t port, bool leave_policy, Policy policy);

// The same two operations on a channel of the caller's; the ones above run them on a context
// of their own.
Result<> ensure_port_rules(NftChannel& nft, std::uint16_t port, std::uint64_t timeout,
                           Policy policy, std::uint64_t size);
Result<> remove_port_rules(NftChannel& nft, std::uint16_t port, bool leave_policy, Policy policy);

}  // namespace halvoran
