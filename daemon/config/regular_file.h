// Opening the files that the configuration consists of. Each must be a regular file: anything
// else could block the daemon (a FIFO) or never end (a device such as /dev/zero).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/fd.h"

namespace halvoran {

// Opens `path` to read without waiting for a FIFO's writer, so that fstat can refuse it; an
// invalid Fd with errno set when that fails.
Fd open_to_read(const std::string& path);

// Why a file of this mode is no regular file, such as "not a regular file but a FIFO"; none for
// a regular file.
std::optional<std::string> not_regular(mode_t mode);

}  // namespace halvoran
