// Reads the pre-shared key that the knocking client computes its sequence numbers from.
#pragma once

#include <string>

#include "common/expected.h"
#include "common/key_text.h"

namespace halvoran::knock {

struct KeyFile {
    std::string key;
    // Group or others may read it: worth a warning, since the key opens the port.
    bool readable_by_others;
};

// Reads `path`, or standard input for "-", of at most max_key_file_bytes. The error text names
// the file and the reason but never shows any of its content.
Expected<KeyFile, std::string> read_key_file(const std::string& path);

}  // namespace halvoran::knock
