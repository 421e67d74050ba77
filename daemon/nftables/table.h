// The daemon's table "inet halvoran" as a whole: reading it as nft's JSON shows it, making it
// anew in one transaction, repairing what another process changed, and deleting it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "daemon/core/error.h"
#include "daemon/nftables/context.h"
#include "daemon/nftables/snapshot.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// The whole table; a snapshot that does not exist when there is none. A dormant table is woken
// first: it runs none of its rules, so that every port is open, and nft 1.0.6 lists it garbled.
Result<TableSnapshot> read_table(NftChannel& nft);

// The table as the daemon compares it with what other processes leave: every object, with the
// elements of the maps and sets that the daemon fills itself, but not of the sets that the kernel
// fills (the sequence sets, the budgets'), which are most of the table's memory and would be the
// daemon's too. A snapshot that does not exist when there is no table.
Result<TableSnapshot> read_reference(NftChannel& nft);

// The used numbers, from the set that holds them alone: what a clean exit keeps, at a cost that
// does not grow with the ports.
Result<std::vector<Number>> read_used_numbers(NftChannel& nft);

// Only the given objects, those of them that exist: enough to compare what another process
// touched, at a cost that does not grow with the table.
Result<TableSnapshot> read_objects(NftChannel& nft, const std::vector<ObjectKey>& keys);

// Makes the table anew as wanted in one transaction, replacing it when `replace`, and reads it
// back (read_reference): that reading is what the daemon finds other processes' changes against.
// When nft refuses the transaction, nothing has changed.
Result<TableSnapshot> make_table(NftChannel& nft, const WantedTable& wanted, const Carried& carried,
                                 bool replace);

// Whether this system's nftables can give the table an owner that persists it: nft 1.1 reads
// the flags, and a kernel of 6.9 keeps a persistent table when its owner ends. One transaction
// makes and deletes a table of another name with them; its error says why it cannot.
Result<> try_owned_table(NftChannel& nft);

// Deletes the whole table with everything in it; a table that is gone already is no error.
Result<> teardown_table(NftChannel& nft);

}  // namespace halvoran
