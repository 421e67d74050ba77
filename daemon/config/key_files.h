// The keys that the configuration takes from key files (psk_file), read with the configuration
// at start and at every reload.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "daemon/config/config.h"

namespace halvoran {

// Reads the key file of every key entry that names one, in global and in every port, into the
// entry's secret. A key file must be a regular file owned by `owner` (the daemon's user) that
// group and others can neither read nor write, of at most max_key_file_bytes; its key is its
// bytes without one trailing line end, as the knocking client reads a key file, and must not be
// empty. Returns one line for each key file that fails, with where the configuration names it;
// none shows anything of a file's content.
std::vector<std::string> read_key_files(Config& config, uid_t owner);

}  // namespace halvoran
