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
// For each port, the window start of the slot whose numbers were published last.
using LastPublished = std::map<std::uint16_t, std::uint64_t>;

// Where a port stands at a given second: the start of its current slot moved back by the
// tolerance, and how long a number published now must live (until the tolerance after the
// slot has passed).
struct SlotWindow {
    std::uint64_t start;
    std::uint64_t timeout;
};
SlotWindow slot_window(const PortTiming& timing, std::uint64_t now);

// Every number of the port's keys that is valid at `now`, each with the seconds it has left:
// the current slot's, and an earlier slot's while the tolerance after it lasts.
std::vector<Element> live_numbers(const std::vector<SeqMac>& macs, const PortTiming& timing,
                                  std::uint64_t now);

// For each port whose window start differs from the one recorded in last_published, the
// current slot's number of every key, and records the window start. Logs each number at
// debug level.
std::vector<PortNumbers> due_numbers(const Config& config, const Authenticators& authenticators,
                                     std::uint64_t now, LastPublished& last_published);

}  // namespace halvoran
