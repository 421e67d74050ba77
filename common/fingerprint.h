// A key's fingerprint: a short name for a pre-shared key that the daemon's records, --check and
// the client show to tell keys apart, and from which no number can be computed.
#pragma once

#include <string>
#include <string_view>

namespace halvoran {

// The first four bytes of SHA3-256 over the key's bytes, as 8 lowercase hex digits.
std::string key_fingerprint(std::string_view key);

}  // namespace halvoran
