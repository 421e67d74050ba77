// A file that readers and crashes find whole: made anew beside its path and renamed over it, so
// that whoever opens the path gets either the old contents or the new ones, never part of them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "daemon/core/error.h"

namespace halvoran {

// Writes `text` to "PATH.new" (in the same folder, so that the rename stays within one file
// system) with `mode`, whatever the umask, and renames it to `path`. A failure is a System error
// whose text says what for: "{purpose} ({what failed})".
Result<> replace_file(const std::string& path, std::string_view text, mode_t mode,
                      std::string_view purpose);

}  // namespace halvoran
