// Reads the pre-shared key that the knocking client computes its sequence numbers from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace halvoran::knock {

// The key is the file's bytes without one trailing "\n" or "\r\n", so that `echo KEY > file`
// gives the same key as KEY in the daemon's configuration.
std::string_view without_line_end(std::string_view text);

struct KeyFile {
    std::string key;
    // Group or others may read it: worth a warning, since the key opens the port.
    bool readable_by_others;
};

// A key of --genkey is 44 bytes; a larger file is no key file (/dev/zero, say).
inline constexpr std::size_t max_key_file_bytes = 4096;

// Reads `path`, or standard input for "-", of at most max_key_file_bytes. The error text names
// the file and the reason but never shows any of its content.
Expected<KeyFile, std::string> read_key_file(const std::string& path);

}  // namespace halvoran::knock
