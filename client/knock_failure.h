// Why a knock brought no connection, in kinds that its callers act on: the command line says
// the line, the forwarder closes the local connection with it and remembers a port that left
// the knock unanswered, and the SOCKS front picks its reply by kind and error.
#pragma once

#include <string>

namespace halvoran::knock {

struct KnockFailure {
    enum class Kind {
        no_address,        // the host's name has no address
        unreachable,       // no SYN can have reached the server (no route, say): `os_error`
        not_answered,      // the port left the knock unanswered
        refused,           // the port refused the knock, and every number tried after it
        needs_capability,  // the process may not set a SYN's sequence number
        no_number,         // no number to knock with now, and the knock may not wait
        failed,            // anything else: a clock that cannot be read, capabilities
        ending,            // the forwarder ends, and the knock with it: nothing to say
    };
    Kind kind;
    std::string line;  // why, and what to do; empty for `ending`
    int os_error = 0;  // the error of the last address that did not connect; 0 when none did
};

}  // namespace halvoran::knock
