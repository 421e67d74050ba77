// Which sequence numbers are due: once per time slot in the main loop, and every live one when
// the table is made or restored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/mac.h"
#include "daemon/config/config.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// One key of a port, as the daemon publishes its numbers: its authenticator, and the dates within
// which a slot must start for the key to publish it.
struct PortKey {
    SeqMac mac;
    std::optional<std::uint64_t> not_before;  // Unix seconds
    std::optional<std::uint64_t> not_after;

    bool active(std::uint64_t slot_start) const {
        return (!not_before || slot_start >= *not_before) &&
               (!not_after || slot_start <= *not_after);
    }
};

// A protected port's keys in key order, and how many numbers each key has in a slot.
struct PortAuthenticators {
    std::vector<PortKey> keys;
    std::uint32_t connections = 1;
};
using Authenticators = std::map<std::uint16_t, PortAuthenticators>;

// Every port of `config` with its keys' authenticators.
Authenticators authenticators_for(const Config& config);

// What the daemon has published for a port, in wall-clock seconds. A number must never be
// published twice: the record of its use may have expired meanwhile, and the number would
// open the port again. So the main loop publishes only slots newer than the newest, and after
// the wall clock stepped back or used numbers were lost, no slot that starts before `resume` is
// published again.
struct Published {
    std::uint64_t newest = 0;  // start of the newest slot published
    std::uint64_t resume = 0;  // no slot that starts earlier is published
};
using PublishedSlots = std::map<std::uint16_t, Published>;

// How long a number published at `now` must live: until the tolerance after its slot has
// passed.
std::uint64_t number_timeout(const PortTiming& timing, std::uint64_t now);

// Every number of the port's active keys that is valid at `now`, each connection's, each with
// the seconds it has left: the current slot's, and an earlier slot's while the tolerance after
// it lasts; none of a slot that starts before `resume`.
std::vector<Number> live_numbers(std::uint16_t port, const PortAuthenticators& authenticators,
                                 const PortTiming& timing, std::uint64_t now,
                                 std::uint64_t resume = 0);

// For each port whose current slot is newer than the newest it has published (and not before
// its resume time), the slot's numbers, recorded in `published`. Logs each number at debug
// level.
std::vector<Number> due_numbers(const Config& config, const Authenticators& authenticators,
                                std::uint64_t now, PublishedSlots& published);

// Keeps every port from publishing again what it has published. Returns the latest time at
// which a port publishes again.
std::uint64_t hold_back_published(const Config& config, PublishedSlots& published);

}  // namespace halvoran
