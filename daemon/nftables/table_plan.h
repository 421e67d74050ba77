// Planning the transactions that make the daemon's table anew as a whole and put the sequence
// sets' elements right.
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

// Puts the sequence sets right: removes numbers that the daemon did not publish from the valid
// set, and adds back what another process removed.
struct NumberFixes {
    std::vector<Number> foreign_valid;  // to remove
    std::vector<Number> lost_valid;     // published and still live, to add back
    std::vector<Number> lost_used;      // used numbers, to add back
};
std::string plan_number_fixes(const NumberFixes& fixes);

}  // namespace halvoran
