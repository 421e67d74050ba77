// Each protected port's sets of valid and of already used sequence numbers.
#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/error.h"
#include "daemon/nftables/context.h"

namespace halvoran {

// Brings the set `name` (typeof tcp sequence) to the given size, default element timeout and
// gc-interval (seconds). A missing set is created. A set with other properties is deleted and
// created anew when `recreate` is true, and left alone otherwise. True when the set now has
// the requested properties, false when it was left alone with other ones. Leaves numeric time
// output switched on for the channel's later commands.
Result<bool> ensure_set(NftChannel& nft, bool recreate, std::string_view name, std::uint64_t size,
                        std::uint64_t timeout, std::uint64_t gc_interval);

// Adds seq to the port's valid set for `timeout` seconds; timeout 0 does nothing.
Result<> add_sequence_with_timeout(std::uint32_t seq, std::uint16_t port, std::uint64_t timeout);

}  // namespace halvoran
