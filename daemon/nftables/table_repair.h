// Restoring in place what another process changed in the daemon's table: each object that
// differs is classified by what puts it right, and one batch does it all. A change to one port's
// chain costs a look at that chain and a rewrite of it, where a table made anew costs the whole
// table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daemon/nftables/snapshot.h"
#include "daemon/nftables/table_layout.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// What puts one object right.
enum class Fix {
    Nothing,          // it is gone again: nothing to undo
    RefillBaseChain,  // a base chain holding other rules: its one rule again
    RefillMap,        // a dispatch map holding other elements, or missing
    Delete,           // an object that does not belong (a chain is flushed first)
    RewriteChain,     // a chain of the daemon's with other rules, or missing
    RefillSet,        // a set of sources holding other elements
    RemakeSet,        // a set of sources declared otherwise, or missing
    RemakeObject,     // a counter or limit declared otherwise, or missing
};

struct ObjectFix {
    ObjectKey key;
    Fix fix;
    std::vector<std::string> findings;  // what differed, one line each, never a number
};

// How the object `key` is put right, given `layout`, the table the daemon wants, and its form
// `now` in the kernel and `before`, the daemon's own reading after its last transaction (either
// may be missing). None when only a table made anew restores it: the table itself, a set that
// the kernel fills (the sequence sets, a budget's), or a base chain's or a map's declaration.
std::optional<ObjectFix> classify(const ObjectKey& key, const Layout& layout,
                                  const nlohmann::json* now, const nlohmann::json* before);

struct Repair {
    std::vector<std::string> findings;  // what differed, one line each, never a number
    std::string batch;
    std::vector<ObjectKey> objects;  // every object that the batch makes, rewrites or deletes
};

// Restoring in place what another process changed: `differing` are the objects whose form
// differs between `reference`, the daemon's own reading after its last transaction, and
// `current`. The batch makes, rewrites or deletes exactly those (and the chains that refer to an
// object made anew). None when one of them needs a table made anew.
std::optional<Repair> plan_repair(const WantedTable& wanted,
                                  const std::vector<ObjectKey>& differing,
                                  const TableSnapshot& reference, const TableSnapshot& current);

}  // namespace halvoran
