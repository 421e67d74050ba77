// Which sequence numbers are due: once per time slot in the main loop, and every live one when
// the table is set up or restored.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/mac.h"
#include "daemon/config/config.h"
#include "daemon/nftables/sets.h"

namespace halvoran {

// One authenticator per pre-shared key of each protected port, in key order.
using Authenticators = std::map<std::uint16_t, std::vector<SeqMac>>;

// What the daemon has published for a port, in wall-clock seconds. A number must never be
// published twice: the record of its use may have expired meanwhile, and the number would
// open the port again. So the main loop publishes only slots newer than the newest, and after
// the wall clock stepped back, no slot that starts before `resume` is published again.
struct Published {
    std::uint64_t newest = 0;  // start of the newest slot published
    std::uint64_t resume = 0;  // no slot that starts earlier is published
};
using PublishedSlots = std::map<std::uint16_t, Published>;

// How long a number published at `now` must live: until the tolerance after its slot has
// passed.
std::uint64_t number_timeout(const PortTiming& timing, std::uint64_t now);

// Every number of the port's keys that is valid at `now`, each with the seconds it has left:
// the current slot's, and an earlier slot's while the tolerance after it lasts; none of a slot
// that starts before `resume`.
std::vector<Element> live_numbers(const std::vector<SeqMac>& macs, const PortTiming& timing,
                                  std::uint64_t now, std::uint64_t resume = 0);

// For each port whose current slot is newer than the newest it has published (and not before
// its resume time), the slot's number of every key, recorded in `published`. Logs each number
// at debug level.
std::vector<PortNumbers> due_numbers(const Config& config, const Authenticators& authenticators,
                                     std::uint64_t now, PublishedSlots& published);

// After the wall clock stepped back: keeps every port from publishing again what it has
// published. Returns the latest time at which a port publishes again.
std::uint64_t hold_back_published(const Config& config, PublishedSlots& published);

}  // namespace halvoran
