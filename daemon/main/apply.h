// Brings the firewall and the per-port authenticators in line with a configuration, restores the
// table when another process changed it, and takes the daemon's protection down at the end.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/config/config.h"
#include "daemon/core/error.h"
#include "daemon/main/publisher.h"
#include "daemon/nftables/context.h"
#include "daemon/nftables/snapshot.h"
#include "daemon/nftables/table_watch.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// Ports that a reload dropped under leave_policy, or that an earlier run left closed: they stay
// closed by their policy for as long as the daemon runs, also when the table has to be restored.
using ClosedPorts = std::map<std::uint16_t, ClosedPort>;

// The run state that configuration application, restoring and publishing work on.
struct Protection {
    Config config;
    Publisher publisher;
    ClosedPorts closed;
    // The table as the daemon's own last transaction left it, read back: whatever differs from
    // it later, another process changed.
    TableSnapshot reference;
    bool owned = false;  // the table has an owner and persists (see try_owned_table)
};

// Applies `next` by making the table anew in one transaction: the ports that `state.config` had
// and `next` lacks are left out or, with the old leave_policy, closed by their old policy; every
// port of `next` is set up and gets the numbers that are live at `now`. The used numbers of the
// table that is there, those the publisher knows and `remembered` ones stay refused, for as long
// as the old or the new configuration asks. Only on success does `state` take the new
// configuration, publisher and closed ports; a transaction that nftables refuses changes nothing,
// so the running configuration and its table stay. With `first` there is no old configuration.
Result<> apply_config(NftChannel& nft, Protection& state, const Config& next, bool first,
                      std::uint64_t now, const std::vector<Number>& remembered = {});

// The port whose name the sets of `port`'s guessing budget bear: the lowest with the same
// budget, which the table's ports share; none for a port without one.
std::optional<std::uint16_t> budget_owner(const Config& config, std::uint16_t port);

// What a restore found and did.
struct Restored {
    std::vector<std::string> findings;  // what differed, one line each; none: nothing did
    // Used numbers were lost with what another process deleted while the daemon cannot tell them
    // all (admissions went unseen): until then no slot that it had published is published again.
    std::optional<std::uint64_t> withheld_until;
};

// Undoes what other processes did to the table: in place where that restores it, else by making
// it anew with the live numbers at `now`.
Result<Restored> restore_protection(NftChannel& nft, Protection& state,
                                    const ForeignChanges& changes, std::uint64_t now);

// Deletes the daemon's table, or with leave_policy leaves every port of `config` and every
// closed port closed by its policy, making whatever is missing of that (in a table that keeps
// its owner's flags with `owned`).
Result<> cleanup(NftChannel& nft, const Config& config, const ClosedPorts& closed, bool owned);

}  // namespace halvoran
