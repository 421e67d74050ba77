// Text from libnftables is bytes: another process's table may hold any byte in a comment or a
// name, and nft passes it on unchanged. Before such text goes into a log line, it is made valid
// UTF-8, as the journal shows a line that is not as a blob.
#pragma once

#include <string>
#include <string_view>

namespace halvoran {

// `bytes` with each byte that is not part of a valid UTF-8 sequence written as \xNN.
std::string printable(std::string_view bytes);

}  // namespace halvoran
