// What a guessing budget counted of one source, asked of the kernel for that source's element
// alone: nft 1.0 prints a single element as text only, and listing the whole set under a flood
// would cost the daemon far more.
#pragma once

#include <cstdint>
#include <string>

#include "daemon/core/error.h"

namespace halvoran {

// The packets that the counter of `source`'s element in the table's set `set` counted: an IPv4
// address, or the first half of an IPv6 one as the set holds it ("2001:db8::"); 0 when the set
// holds no such element.
Result<std::uint64_t> read_source_count(const std::string& set, const std::string& source);

}  // namespace halvoran
