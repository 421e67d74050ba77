// The daemon's table as the kernel holds it, asked over netlink: whether it exists, and its
// flags. nft's listings cannot tell this safely: nft 1.0.6 prints a table that has one flag
// with the flag read from freed memory, in its listing of every table as in the table's own.
#pragma once

#include <cstdint>
#include <optional>

#include "daemon/core/error.h"

namespace halvoran {

// The flags of table "inet halvoran" (NFT_TABLE_F_*), or nothing when there is no such table.
Result<std::optional<std::uint32_t>> read_table_flags();

}  // namespace halvoran
