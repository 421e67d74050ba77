// Hands a descriptor to the process at the other end of a Unix socket (ssh's ProxyUseFdpass).
#pragma once

#include <string>

#include "common/expected.h"

namespace halvoran::knock {

// Sends `fd` with SCM_RIGHTS and one byte of data, which is what the receiver reads it with.
Expected<void, std::string> send_fd(int channel, int fd);

}  // namespace halvoran::knock
