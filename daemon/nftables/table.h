// The daemon's table "inet halvoran" as a whole: bringing it to what the daemon wants in one
// transaction, and deleting it.
#pragma once

#include <string>
#include <vector>

#include "daemon/error.h"
#include "daemon/nftables/context.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// Reads the table and brings it to `wanted` in one transaction: if nft refuses any part, nothing
// changes. Returns how the table differed from what is wanted (see plan_table).
Result<std::vector<std::string>> apply_table(NftChannel& nft, const WantedTable& wanted);

// The same, but only when the table differs from what is wanted in its objects or rules; otherwise
// nothing is changed (live numbers are not compared) and the result is empty.
Result<std::vector<std::string>> restore_table(NftChannel& nft, const WantedTable& wanted);

// Whether this system's nftables can give the table an owner that persists it: nft 1.1 reads
// the flags, and a kernel of 6.9 keeps a persistent table when its owner ends. One transaction
// makes and deletes a table of another name with them; its error says why it cannot.
Result<> try_owned_table(NftChannel& nft);

// Deletes the whole table with everything in it; a table that is gone already is no error.
Result<> teardown_table(NftChannel& nft);

}  // namespace halvoran
