// Brings the firewall and the per-port authenticators in line with a configuration, restores the
// table when another process weakened it, and takes the daemon's protection down at the end.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "daemon/config/config.h"
#include "daemon/error.h"
#include "daemon/main/publish.h"
#include "daemon/nftables/context.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// Ports that a reload dropped under leave_policy: they stay closed by their policy for as long
// as the daemon runs, also when the table has to be restored.
using ClosedPorts = std::map<std::uint16_t, ClosedPort>;

// The sets' default element timeout and size for a port: P + 2T seconds, and room for every
// number that can sit in a set before the kernel's collector removes it (every 2 × timeout).
std::uint64_t set_timeout(const PortTiming& timing);
std::uint64_t set_size(const PortTiming& timing, std::size_t keys);

// The run state that configuration application, restoring and publishing work on.
struct Protection {
    Config config;
    Authenticators authenticators;
    ClosedPorts closed;
    PublishedSlots published;
    bool owned = false;  // the table has an owner and persists (see owned_tables_work)
};

// Applies `next` in one transaction: the ports that `state.config` had and `next` lacks are
// removed or, with the old leave_policy, closed by their old policy; every port of `next` is
// set up and gets the numbers that are live at `now`. Only on success does `state` take the
// new configuration, authenticators and closed ports; a transaction that nftables refuses
// changes nothing, so the running configuration and its table stay. With `first` there is no
// old configuration.
Result<> apply_config(NftChannel& nft, Protection& state, const Config& next, bool first,
                      std::uint64_t now);

// Brings the table back to what `state` says when its objects or rules differ, with the live
// numbers at `now`. Returns what differed; empty when nothing did.
Result<std::vector<std::string>> restore_protection(NftChannel& nft, Protection& state,
                                                    std::uint64_t now);

// Deletes the daemon's table, or with leave_policy leaves every port of `config` and every
// closed port closed by its policy, making whatever is missing of that (in a table that keeps
// its owner's flags with `owned`). Failures are logged; returns false if any step failed.
[[nodiscard]] bool cleanup(NftChannel& nft, const Config& config, const ClosedPorts& closed,
                           bool owned);

}  // namespace halvoran
