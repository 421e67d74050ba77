// The named counters of the daemon's table as nft lists them in JSON
// (`list counters table inet halvoran` with NFT_CTX_OUTPUT_JSON): a count is read from JSON,
// never from nft's text, whose form changes between versions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvoran {

// The packets that each counter of table inet halvoran counted, by the counter's name; counters
// of other tables are left out, and so is an entry without a name or a count. None when `json`
// is not such a listing.
std::optional<std::map<std::string, std::uint64_t>> counted_packets(std::string_view json);

}  // namespace halvoran
