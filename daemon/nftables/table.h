// The daemon's table "inet halvoran" as a whole: bringing it to what the daemon wants in one
// transaction, and deleting it.
#pragma once

#include <string>
#include <vector>

#include "daemon/error.h"
#include "daemon/nftables/context.h"
#include "daemon/nftables/table_spec.h"

namespace halvoran {

// Reads the table and brings it to `spec` in one transaction: if nft refuses any part, nothing
// changes. Returns how the table differed from the spec (see plan_table).
Result<std::vector<std::string>> apply_table(NftChannel& nft, const TableSpec& spec);

// The same, but only when the table differs from the spec in its objects or rules; otherwise
// nothing is changed (live numbers are not compared) and the result is empty.
Result<std::vector<std::string>> restore_table(NftChannel& nft, const TableSpec& spec);

// Deletes the whole table with everything in it.
Result<> teardown_table(NftChannel& nft);

}  // namespace halvoran
