// Carries a connection's data between two sockets without copying it through the process: the
// kernel splices each direction from one socket into a pipe and from the pipe into the other.
#pragma once

#include <string>

#include "common/expected.h"

namespace halvoran::knock {

// Relays between the stream sockets `local` and `remote` until both directions have ended, or
// until `stop` (a descriptor that then becomes readable; -1 for none) says so. The end of one
// side's data shuts the other side down for writing, so that each direction ends on its own.
// Both sockets are made non-blocking. The error names the direction that failed. SIGPIPE must
// be ignored.
Expected<void, std::string> relay_sockets(int local, int remote, int stop);

}  // namespace halvoran::knock
