// Planning the one transaction that brings the daemon's table from what the kernel holds to what
// the daemon wants, and saying how the two differ.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "daemon/nftables/table_listing.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

struct TablePlan {
    // How the table differs from what is wanted, one finding each (object names and rule texts,
    // never a set's elements); empty when it holds what is wanted.
    std::vector<std::string> findings;
    // nft commands, one per line, for one call: libnftables runs them as one transaction.
    std::string batch;
};

// The used numbers to put into invalidated sets that are made anew, by set name.
using CarriedElements = std::map<std::string, std::vector<Element>>;

// The invalidated sets that plan_table makes anew because their properties differ, with their
// current default element timeout: their elements must be read before the plan is made.
std::vector<std::pair<std::string, std::uint64_t>> sets_to_carry(const TableState& state,
                                                                 const WantedTable& wanted);

// Every open port gets its chain in the open form, both sets with the wanted properties (a set
// that does not serve is made anew, an invalidated one with `carried`), its valid set emptied
// and refilled with its live numbers, and its element in the dispatch map (and in the forward
// map with `forward`). Every closed port gets its chain in the closed form and its elements.
// Removed ports lose their elements, chain and sets. The base chains keep their one rule that
// looks the map up; every other rule goes. Elements of ports the plan does not know that jump
// to their own chains (left closed by an earlier run) stay. Used numbers in an invalidated set
// that is kept stay, so they stay refused.
TablePlan plan_table(const TableState& state, const WantedTable& wanted,
                     const CarriedElements& carried);

}  // namespace halvoran
