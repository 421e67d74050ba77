// halvoran-nftables --status: what the kernel holds for each port of the daemon's table, in
// counts, what the daemon made of each port, and what it counted per key. It never shows a
// number: those open the ports.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "common/expected.h"
#include "daemon/core/error.h"
#include "daemon/main/status_file.h"
#include "daemon/nftables/snapshot.h"

namespace halvoran {

// The daemon's own status, or why there is none to read.
using DaemonReport = Expected<DaemonStatus, std::string>;

// A heading and one line per port that the table dispatches: its policy; whether a knock is
// required ("required") or nothing gets in ("closed"), as the daemon made the port's chain,
// where the kernel's chain is the one that the daemon made; "changed" where it is not (then the
// policy is "?"), and "?" for both without the daemon's file; whether forwarded traffic is
// protected; whether a socket listens on the port (`listening`, "?" when unknown); how many
// numbers can still open it (live) and how many have been used; and an audited port's counters
// of admitted, replayed and refused SYNs. Under a port, a line that says that it changed; its
// exempt sources; its guess limit and what the kernel counted of it; and under an audited port a
// line per key with the daemon's counts of connection attempts, under one that is not, a line
// that says there are none. Then the sources that the guessing budgets block, and those over
// half their budget, at most 20 of each; at the end, since when the daemon counts and whether
// its table has an owner, or why the counts per key are missing. No line is longer than 100
// columns.
std::string status_report(const TableSnapshot& table,
                          const std::optional<std::set<std::uint16_t>>& listening,
                          const DaemonReport& daemon);

// The same as one JSON document, with every blocked source and every one over half its budget.
std::string status_json(const TableSnapshot& table,
                        const std::optional<std::set<std::uint16_t>>& listening,
                        const DaemonReport& daemon);

// Prints the report of the running table, as text or with `json` as JSON; the process's exit
// status: 1 when there is no table or it cannot be read.
int run_status(bool json);

}  // namespace halvoran
