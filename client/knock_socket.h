// Opens a TCP connection whose SYN carries a chosen initial sequence number.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "client/resolve.h"
#include "common/expected.h"
#include "common/fd.h"

namespace halvoran::knock {

struct ConnectError {
    enum class Kind {
        other,
        needs_net_admin,       // the kernel refused repair mode: the process lacks CAP_NET_ADMIN
        refused_or_timed_out,  // the SYN went out and the port did not open to it
    };
    Kind kind;
    std::string text;
};

// Connects to `to` with `isn` (not 0) as the initial sequence number, waiting at most
// `timeout`. The socket comes back blocking and connected.
Expected<Fd, ConnectError> connect_with_isn(const Address& to, std::uint32_t isn,
                                            std::chrono::seconds timeout);

}  // namespace halvoran::knock
