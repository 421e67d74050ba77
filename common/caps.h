// Reduces the process's capabilities: to CAP_NET_ADMIN, the only one the firewall needs, or to
// none once it is no longer needed.
#pragma once

#include <string>

#include "common/expected.h"

namespace halvoran {

struct CapsError {
    std::string text;  // "capget failure: {reason}" or "capset failure: {reason}"
};

// Sets the effective, inheritable and permitted sets to {CAP_NET_ADMIN}. A process without
// any permitted capability is left as it is and succeeds. The bounding and ambient sets are
// not touched.
Expected<void, CapsError> drop_to_only_net_admin();

// Makes CAP_NET_ADMIN effective, or empties the effective and inheritable sets, leaving the
// permitted set as it is: a process that keeps CAP_NET_ADMIN permitted raises it only around
// the calls that need it. Capabilities belong to threads: these change the calling thread's.
Expected<void, CapsError> raise_net_admin();
Expected<void, CapsError> lower_capabilities();

// Empties the effective, inheritable and permitted sets (the kernel then empties the ambient
// set too), for a process that has done the one thing it needed a capability for.
Expected<void, CapsError> drop_all_capabilities();

}  // namespace halvoran
