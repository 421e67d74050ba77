// The daemon's table "inet halvoran" and its input chain, which dispatches each protected
// port's TCP traffic to the port's chain.
#pragma once

#include <cstdint>
#include <vector>

#include "daemon/error.h"
#include "daemon/nftables/context.h"
#include "daemon/nftables/input_listing.h"

namespace halvoran {

// The dispatch rules of the input chain, in listing order (a port may appear more than once).
// Leaves rule handles switched on for the channel's later commands.
Result<std::vector<HandledPort>> list_handled_ports(NftChannel& nft);

// Creates the input chain if needed and adds the port's dispatch rule unless the chain already
// holds one.
Result<> add_to_input_chain(NftChannel& nft, std::uint16_t port);

// Deletes the whole table with everything in it.
Result<> teardown_table();

}  // namespace halvoran
