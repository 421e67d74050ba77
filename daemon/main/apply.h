// Brings the firewall and the per-port authenticators in line with a configuration, and takes
// the daemon's protection down at the end.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/mac.h"
#include "daemon/config/config.h"
#include "daemon/error.h"

namespace halvoran {

// One authenticator per pre-shared key of each protected port, in key order.
using Authenticators = std::map<std::uint16_t, std::vector<SeqMac>>;

// The sets' default element timeout and size for a port: P + 2T seconds, and room for every
// number that can be live at once for each of its keys.
std::uint64_t set_timeout(const PortTiming& timing);
std::uint64_t set_size(const PortTiming& timing, std::size_t keys);

// Removes the ports that `previous` had and `next` lacks (with previous's leave_policy and
// policies), then ensures every port of `next`. A port's authenticators are replaced only after
// its rules are in place. The first nftables error ends the application; nothing is rolled back.
Result<> apply_config(Authenticators& authenticators, const Config& next, const Config* previous);

// Deletes the daemon's table, or with leave_policy leaves every port of `config` closed by its
// policy. Failures are logged; returns false if any step failed.
[[nodiscard]] bool cleanup(const Config& config);

}  // namespace halvoran
