// Carries a connection's data between it and a pair of descriptors (standard input and output),
// one direction ending independently of the other.
#pragma once

#include <string>

#include "common/expected.h"

namespace halvoran::knock {

// Copies `in` to `connection` and `connection` to `out` until both have ended. The end of `in`
// half-closes the connection for writing; the end of the connection's data ends `out`
// (shutdown for a socket, close otherwise). The error names the direction that failed.
// SIGPIPE must be ignored, so that a vanished reader is an error rather than death.
Expected<void, std::string> relay(int in, int out, int connection);

}  // namespace halvoran::knock
