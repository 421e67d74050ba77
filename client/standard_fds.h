// Standard input, output and error that are closed at start would otherwise be the first
// descriptors the client opens: with standard input closed, the connection itself would become
// descriptor 0, and the relay would send the server's data back to the server.
#pragma once

namespace halvoran::knock {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. False when that fails.
bool open_missing_standard_fds();

}  // namespace halvoran::knock
