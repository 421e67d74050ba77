// Each protected port's sets of valid and of already used sequence numbers.
#pragma once

#include <cstdint>

#include "daemon/error.h"

namespace halvoran {

// Adds seq to the port's valid set for `timeout` seconds; timeout 0 does nothing.
Result<> add_sequence_with_timeout(std::uint32_t seq, std::uint16_t port, std::uint64_t timeout);

}  // namespace halvoran
