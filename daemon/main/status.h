// halvoran-nftables --status: what the kernel holds for each port of the daemon's table, in
// counts. It never shows a number: those open the ports.
#pragma once

#include <string>

#include "daemon/error.h"
#include "daemon/nftables/table_listing.h"

namespace halvoran {

// A heading and one line per port that the table dispatches: its policy, whether it is open to
// knocks or closed, whether forwarded traffic is protected, how many numbers can still open it
// (live) and how many have been used.
std::string status_report(const TableState& table);

// The table with its set elements, as the kernel holds it now.
Result<TableState> read_running_table();

}  // namespace halvoran
