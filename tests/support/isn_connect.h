// TCP on loopback for kernel tests: a listener, and connections whose SYN carries an initial
// sequence number that the test chooses. Needs CAP_NET_ADMIN (TCP_REPAIR).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "common/fd.h"

namespace halvoran::testing {

// An owned socket descriptor.
using Socket = Fd;

// A socket listening on 127.0.0.1:port.
Socket listen_on_loopback(std::uint16_t port);

enum class ConnectOutcome {
    established,
    refused,    // a reset or an ICMP error: ECONNREFUSED
    no_answer,  // nothing came back within the wait
};

std::ostream& operator<<(std::ostream& out, ConnectOutcome outcome);

struct Connection {
    ConnectOutcome outcome;
    Socket socket;                  // blocking, and connected when established
    std::uint16_t source_port = 0;  // the client's port
};

// Connects to 127.0.0.1:port (or [::1]:port for AF_INET6) with a SYN whose sequence number is
// `isn` (not 0, which would let the kernel choose). Each call binds a fresh ephemeral port
// first: a 4-tuple that matches a connection in TIME-WAIT may get a sequence number of the
// kernel's choosing.
Connection connect_with_isn(std::uint16_t port, std::uint32_t isn,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(1500),
                            int family = AF_INET);

// As connect_with_isn, from `source` to `destination`, both numeric IPv4 or IPv6 addresses of the
// same family (127.0.0.2, 2001:db8::1): a test can knock from several sources of one host.
Connection connect_from(const std::string& source, const std::string& destination,
                        std::uint16_t port, std::uint32_t isn,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(1500));

// A socket listening on port `port` of every address, IPv4 and IPv6.
Socket listen_everywhere(std::uint16_t port);

}  // namespace halvoran::testing
