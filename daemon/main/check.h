// The configuration check (-t/--check): reads and validates the file as the daemon would and
// reports on it, without touching nftables.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "daemon/config/config.h"

namespace halvoran {

// One line per port, in port order, with its effective period, tolerance, policy, number of
// keys with their names, fingerprints and dates, connections (above 1), set size, whether
// forwarded traffic is protected too, its audit (unless none), its allow list (if any) and the
// sources that need no knock (if any), then one for leave_policy. Keys are never shown.
std::vector<std::string> config_summary(const Config& config);

// Where the check writes, and whether that is the journal: its lines then carry their syslog
// priority.
struct CheckOutput {
    std::ostream& stream;
    bool journal;
};

// Prints the warnings or the error on `diagnostics` and the summary on `out`. Returns the exit
// status: 0 for a file the daemon accepts, 1 for any other.
int check_config(const std::string& path, CheckOutput out, CheckOutput diagnostics);

// The check on standard output and standard error, after giving up every capability: it only
// reads a file.
int run_check(const std::string& path);

}  // namespace halvoran
