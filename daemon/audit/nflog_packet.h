// Reads what the kernel's NFLOG sends for a logged packet: the netlink messages of one datagram
// (walked with libmnl), and the IPv4 or IPv6 and TCP headers of the SYN they carry. Pure
// functions over bytes, strict about every length, so that any input, however broken, yields a
// packet or a reason. Netlink's headers are read in place: a datagram or message starts at a
// 4-byte boundary, as a receive buffer does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace halvoran {

// Why a message or a packet was skipped: a fixed text, for the rate-limited warning.
struct Malformed {
    std::string_view reason;
};

// One packet as NFLOG hands it over. The views point into the datagram it came from.
struct LoggedPacket {
    std::string_view prefix;                // the log rule's prefix, without its NUL
    int family = 0;                         // AF_INET or AF_INET6
    std::span<const std::uint8_t> payload;  // from the IP header on, as far as it was copied
    // The group's count of logged packets, when the group numbers them; a gap means lost records.
    std::optional<std::uint32_t> sequence;
    // When the kernel received the packet, when it says.
    std::optional<std::chrono::system_clock::time_point> time;
};

// What a logged SYN says about its connection.
struct LoggedSyn {
    int family = 0;      // AF_INET or AF_INET6
    std::string source;  // the source address as text: "192.0.2.7", "2001:db8::7"
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    std::uint32_t sequence = 0;  // the TCP sequence number
    std::uint8_t flags = 0;      // the TCP flags byte: FIN 0x01, SYN 0x02, RST 0x04, ACK 0x10, ...
};

// One NFULNL_MSG_PACKET message: netlink header, nfgenmsg and attributes, exactly `message`.
Expected<LoggedPacket, Malformed> parse_nflog_message(std::span<const std::uint8_t> message);

// Walks every message of one datagram from an NFLOG socket and hands each packet or each reason
// for a malformed message on, in order. The end of a batch (NLMSG_DONE) and NLMSG_NOOP are
// skipped; a message whose length overruns the datagram ends the walk.
void parse_nflog_datagram(std::span<const std::uint8_t> datagram,
                          const std::function<void(const LoggedPacket&)>& on_packet,
                          const std::function<void(Malformed)>& on_malformed);

// The TCP header behind the IPv4 or IPv6 header (and IPv6 extension headers) of a logged
// packet. Only a whole TCP header's first 20 bytes, within both the IP packet's length and the
// copied bytes, pass; so does only a first fragment. The flags are handed on as they are.
Expected<LoggedSyn, Malformed> parse_logged_syn(int family, std::span<const std::uint8_t> payload);

}  // namespace halvoran
