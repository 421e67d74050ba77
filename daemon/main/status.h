// halvoran-nftables --status: what the kernel holds for each port of the daemon's table, in
// counts. It never shows a number: those open the ports.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "daemon/error.h"
#include "daemon/nftables/snapshot.h"

namespace halvoran {

// A heading and one line per port that the table dispatches: its policy; whether a knock is
// required ("required"), nothing gets in ("closed") or the port's chain is neither ("changed");
// whether forwarded traffic is protected; whether a socket listens on the port (`listening`,
// "?" when unknown); how many numbers can still open it (live) and how many have been used.
std::string status_report(const TableSnapshot& table,
                          const std::optional<std::set<std::uint16_t>>& listening);

// Prints the report of the running table; the process's exit status: 1 when there is no table
// or it cannot be read.
int run_status();

}  // namespace halvoran
