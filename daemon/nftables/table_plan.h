// Planning the transactions that make the daemon's table anew as a whole and put the sequence
// sets' elements right.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "daemon/nftables/snapshot.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// The sequence numbers that one batch adds at most.
inline constexpr std::size_t max_batch_numbers = 16384;

// The table in one batch for one call: libnftables runs it as one transaction, so that no packet
// meets a half-made table, and a batch that nft refuses changes nothing. With `replace`, it
// deletes the table that is there first. The table then holds what `wanted` asks for, the numbers
// and counters of `carried`, and the ports an earlier run left closed. More numbers (and carried
// sources of the budgets) than one batch holds come in `more`, each batch a call of its own, the
// used numbers and blocked sources before the valid numbers.
struct TablePlan {
    std::string batch;
    std::vector<std::string> more;
};
TablePlan plan_table(const WantedTable& wanted, const Carried& carried, bool replace);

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
