// The table's two sets of sequence numbers, keyed by port and number: the valid ones, which the
// daemon publishes slot by slot, and the used ones, which the kernel adds as it admits them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/core/error.h"
#include "daemon/nftables/context.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// The size both sets are made with: room for twice what the ports and the carried numbers can
// hold at once, rounded up to a power of two, so that a reload that adds a port or a key rarely
// has to make them anew. The kernel takes memory per element, not per size.
std::uint64_t sequence_set_size(const WantedTable& wanted, std::size_t carried);

// The text after "add set inet halvoran NAME " that makes either set.
std::string sequence_set_definition(std::uint64_t size);

// The numbers that failed to publish, by port.
struct PublishFailure {
    std::uint16_t port;
    Error error;
};

// Adds the numbers to the valid set in one transaction. When nft refuses it, each port's numbers
// are added on their own, so that one refused port costs only itself; the failures are returned.
std::vector<PublishFailure> publish_numbers(NftChannel& nft, const std::vector<Number>& numbers);

// Puts `add` into the valid set and takes `remove` out, in one transaction: numbers that replace
// used ones, and the used ones.
Result<> replace_numbers(NftChannel& nft, const std::vector<Number>& add,
                         const std::vector<Number>& remove);

// The error of a command that carried sequence numbers, with every element list in it (nft
// quotes the refused command) replaced by "<numbers hidden>": live numbers open a port.
Error without_numbers(const Error& error);

}  // namespace halvoran
