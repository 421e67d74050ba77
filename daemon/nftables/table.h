// The daemon's table "inet halvoran" and its input chain, which dispatches each protected
// port's TCP traffic to the port's chain.
#pragma once

#include "daemon/error.h"

namespace halvoran {

// Deletes the whole table with everything in it.
Result<> teardown_table();

}  // namespace halvoran
