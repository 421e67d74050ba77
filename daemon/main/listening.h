// Which TCP ports a service listens on, for --status: a protected port without a listener
// protects nothing, and a listener on another port is not protected.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <set>

namespace halvoran {

// The ports of the sockets in the LISTEN state in a listing of /proc/net/tcp or /proc/net/tcp6.
std::set<std::uint16_t> listening_ports_in(std::istream& proc_net_tcp);

// The ports on which a TCP socket listens in this process's network namespace, on any address,
// IPv4 or IPv6; none when /proc/net/tcp cannot be read.
std::optional<std::set<std::uint16_t>> listening_tcp_ports();

}  // namespace halvoran
