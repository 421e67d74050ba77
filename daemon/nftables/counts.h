// What the kernel counts in the daemon's table, asked over netlink for just that: nft 1.0 fetches
// every element of the table's sets for any listing (some kilobyte each, a second for 100,000),
// and prints a single element as text only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "daemon/nftables/wanted_table.h"

#include "daemon/core/error.h"

namespace halvoran {

// The packets that the counter of `source`'s element in the table's set `set` counted: an IPv4
// address, or the first half of an IPv6 one as the set holds it ("2001:db8::"); 0 when the set
// holds no such element.
Result<std::uint64_t> read_source_count(const std::string& set, const std::string& source);

// The table's named counters.
Result<std::map<std::string, CounterValues>> read_counters();

}  // namespace halvoran
