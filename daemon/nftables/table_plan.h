// Planning the transactions that bring the daemon's table to what it wants: making it anew as a
// whole, repairing the objects that another process changed, and putting the sequence sets'
// elements right.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daemon/nftables/snapshot.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// One batch for one call: libnftables runs it as one transaction, so that no packet meets a
// half-made table, and a batch that nft refuses changes nothing. With `replace`, it deletes the
// table that is there first. The table then holds what `wanted` asks for, the numbers and
// counters of `carried`, and the ports an earlier run left closed.
std::string plan_table(const WantedTable& wanted, const Carried& carried, bool replace);

// The ports that `snapshot` dispatches to a chain holding nothing but its policy, which
// `wanted` does not know (an earlier run left them closed): they stay closed.
std::vector<ClosedPort> ports_left_closed(const TableSnapshot& snapshot, const WantedTable& wanted);

// Restoring in place what another process changed: `differing` are the objects whose form
// differs between `reference`, the daemon's own reading after its last transaction, and
// `current`. The batch makes, rewrites or deletes exactly those (and the chains that refer to an
// object made anew). None when only a table made anew restores it: the table itself, a
// sequence set, or a base chain's or a map's declaration differs.
struct Repair {
    std::vector<std::string> findings;  // what differed, one line each, never a number
    std::string batch;
    std::vector<ObjectKey> objects;  // every object that the batch makes, rewrites or deletes
};
std::optional<Repair> plan_repair(const WantedTable& wanted,
                                  const std::vector<ObjectKey>& differing,
                                  const TableSnapshot& reference, const TableSnapshot& current);

// Puts the sequence sets right: removes numbers that the daemon did not publish from the valid
// set, and adds back what another process removed.
struct NumberFixes {
    std::vector<Number> foreign_valid;  // to remove
    std::vector<Number> lost_valid;     // published and still live, to add back
    std::vector<Number> lost_used;      // used numbers, to add back
};
std::string plan_number_fixes(const NumberFixes& fixes);

}  // namespace halvoran
