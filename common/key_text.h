// What a key file holds, read alike by the knocking client and the daemon, so that a key file
// gives both the same key.
#pragma once

#include <cstddef>
#include <string_view>

namespace halvoran {

// The key is the file's bytes without one trailing "\n" or "\r\n", so that `echo KEY > file`
// gives the same key as KEY in the daemon's configuration.
std::string_view without_line_end(std::string_view text);

// A key of --genkey is 44 bytes; a larger file is no key file (/dev/zero, say).
inline constexpr std::size_t max_key_file_bytes = 4096;

}  // namespace halvoran
