// Who is at the other end of a local connection: the user that owns the peer's socket, as the
// kernel knows it. The forwarder serves its own user's processes and nobody else's.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/expected.h"

namespace halvoran::knock {

// The owner of the socket at the other end of `connection`, an accepted stream socket: for a
// Unix socket the peer's credentials (SO_PEERCRED); for TCP the owner of the socket with the
// connection's addresses and ports the other way round, from the kernel's socket diagnostics
// (inet_diag), an IPv4-mapped IPv6 address (::ffff:127.0.0.1 on a socket bound to [::]) taken as
// its IPv4 address. A peer that is no socket of this host has no owner: the error says so.
Expected<uid_t, std::string> peer_owner(int connection);

// How messages name the other end of `connection`: "127.0.0.1 port 40312", or "process 4711"
// on a Unix socket.
std::string peer_name(int connection);

}  // namespace halvoran::knock
