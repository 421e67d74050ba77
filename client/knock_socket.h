// Opens TCP connections: one whose SYN carries a chosen initial sequence number, and a plain
// one.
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
        other,            // no SYN can have reached the server (no route to it, say)
        needs_net_admin,  // the kernel refused repair mode: the process lacks CAP_NET_ADMIN
        refused,          // the SYN went out and a reset or an ICMP error refused it
        timed_out,        // the SYN went out and nothing answered it
        stopped,          // the stop descriptor became readable first
    };
    Kind kind;
    std::string text;
    int os_error = 0;
};

// A socket for `to` whose SYN will carry `isn` (not 0), bound and not yet connected. Setting
// the number needs CAP_NET_ADMIN; connecting the socket afterwards needs no privilege.
Expected<Fd, ConnectError> knock_socket(const Address& to, std::uint32_t isn);

// Connects `socket` (non-blocking) to `to`, waiting at most `timeout`, and no longer than until
// `stop` becomes readable (-1: no such descriptor). The socket comes back blocking and
// connected.
Expected<Fd, ConnectError> connect_socket(Fd socket, const Address& to,
                                          std::chrono::milliseconds timeout, int stop = -1);

// A plain connection to `to`, whose sequence number the kernel chooses, as connect_socket makes
// it.
Expected<Fd, ConnectError> connect_plain(const Address& to, std::chrono::milliseconds timeout);

}  // namespace halvoran::knock
