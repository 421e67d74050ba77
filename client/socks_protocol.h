// SOCKS5 (RFC 1928) as far as the SOCKS front speaks it: no authentication, CONNECT only, to a
// host name, an IPv4 or an IPv6 address; and the replies that tell a client why not.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.h"

namespace halvoran::knock {

// The reply field of a SOCKS5 reply.
enum class SocksReply : std::uint8_t {
    succeeded = 0x00,
    general_failure = 0x01,
    not_allowed = 0x02,  // "connection not allowed by ruleset"
    network_unreachable = 0x03,
    host_unreachable = 0x04,
    connection_refused = 0x05,
    ttl_expired = 0x06,
    command_not_supported = 0x07,
    address_type_not_supported = 0x08,
};

// Where a client asks to connect: a host name as it was sent, or an address in its numeric form
// ("192.0.2.1", "2001:db8::1").
struct SocksTarget {
    std::string host;
    std::uint16_t port;

    bool operator==(const SocksTarget&) const = default;
};

// Why a handshake brought no target: the reply to send, none where the client offered no method
// the front speaks (it has had its answer) or is not a SOCKS5 client at all, and what to say.
struct SocksRefusal {
    std::optional<SocksReply> reply;
    std::string text;

    bool operator==(const SocksRefusal&) const = default;
};

// Reads the client's greeting on `local`, answers it with method 0 (no authentication) where
// offered and with 0xFF otherwise, and reads its request. Waits at most `timeout` for each, and
// no longer than until `stop` (-1: none) becomes readable.
Expected<SocksTarget, SocksRefusal> read_socks_request(int local, int stop,
                                                       std::chrono::milliseconds timeout);

// Sends `reply`, with the address and port of `bound` (the server connection's own end) after a
// success, and 0.0.0.0 port 0 where it is null.
Expected<void, std::string> send_socks_reply(int local, SocksReply reply,
                                             const sockaddr_storage* bound = nullptr);

}  // namespace halvoran::knock
