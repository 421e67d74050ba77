// Folders that only the daemon's user may write: whoever else could write one could put a file
// of their own in the daemon's way.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "daemon/core/error.h"

namespace halvoran {

// Makes the folder (mode 0700) when it is missing, and checks that it is a folder that belongs to
// this process's user and that neither group nor others may write. A failure is a System error
// whose text says what for: "{purpose} ({what failed})".
Result<> check_private_folder(const std::string& folder, std::string_view purpose);

// The inode that names this process's network namespace for as long as it exists.
Result<ino_t> network_namespace(std::string_view purpose);

}  // namespace halvoran
