// The configuration check (-t/--check): reads and validates the file as the daemon would and
// reports on it, without touching nftables.
#pragma once

#include <cstdint>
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

// The keys whose dates exclude `now`, one line each: those past their not_after, which open the
// port no more ("key alice of port 22 expired on ..."), and those before their not_before ("key
// bob of port 22 is not valid before ..."). A key without a name is named by its fingerprint.
struct KeyDates {
    std::vector<std::string> expired;
    std::vector<std::string> not_yet_valid;
};
KeyDates key_dates(const Config& config, std::uint64_t now);

// Where the check writes, and whether that is the journal: its lines then carry their syslog
// priority.
struct CheckOutput {
    std::ostream& stream;
    bool journal;
};

// Prints the warnings (a key expired at `now` among them) or the error on `diagnostics`, and the
// summary with the keys not valid yet at `now` on `out`. Returns the exit status: 0 for a file
// the daemon accepts, 1 for any other.
int check_config(const std::string& path, std::uint64_t now, CheckOutput out,
                 CheckOutput diagnostics);

// The check on standard output and standard error, after giving up every capability: it only
// reads a file.
int run_check(const std::string& path);

}  // namespace halvoran
