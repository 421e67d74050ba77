#include "daemon/audit/nflog_packet.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace halvoran {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Fields are copied out rather than read through casts: a fuzzer's bytes need not be aligned.
std::uint16_t host16(Bytes bytes, std::size_t at) {
    std::uint16_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}
std::uint32_t host32(Bytes bytes, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}
std::uint16_t big16(Bytes bytes, std::size_t at) { return ntohs(host16(bytes, at)); }
std::uint32_t big32(Bytes bytes, std::size_t at) { return ntohl(host32(bytes, at)); }
std::uint64_t big64(Bytes bytes, std::size_t at) {
    return std::uint64_t{big32(bytes, at)} << 32 | big32(bytes, at + 4);
}

constexpr std::size_t header_size = NLMSG_HDRLEN;  // struct nlmsghdr, aligned
constexpr std::size_t attributes_at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
constexpr std::uint16_t packet_type = NFNL_SUBSYS_ULOG << 8 | NFULNL_MSG_PACKET;

// The kernel's time stamps are seconds and microseconds since the epoch; beyond this many
// seconds a time point in nanoseconds would overflow.
constexpr std::uint64_t latest_second = std::uint64_t{1} << 33;

std::optional<Malformed> take_timestamp(Bytes value, LoggedPacket& packet) {
    if (value.size() != sizeof(nfulnl_msg_packet_timestamp)) {
        return Malformed{"time stamp of the wrong size"};
    }
    const std::uint64_t seconds = big64(value, 0);
    const std::uint64_t microseconds = big64(value, 8);
    if (seconds > latest_second || microseconds >= 1'000'000) {
        return Malformed{"time stamp out of range"};
    }
    packet.time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds)));
    return std::nullopt;
}

// One attribute that the packet needs; the others are skipped.
std::optional<Malformed> take_attribute(std::uint16_t type, Bytes value, LoggedPacket& packet,
                                        bool& has_prefix, bool& has_payload) {
    switch (type) {
        case NFULA_PREFIX: {
            // The kernel sends the prefix with its terminating NUL.
            const auto* text = reinterpret_cast<const char*>(value.data());
            if (has_prefix) return Malformed{"prefix given twice"};
            if (value.empty() || text[value.size() - 1] != '\0') {
                return Malformed{"prefix without its terminating NUL"};
            }
            packet.prefix = std::string_view(text, std::strlen(text));
            has_prefix = true;
            return std::nullopt;
        }
        case NFULA_PAYLOAD:
            if (has_payload) return Malformed{"payload given twice"};
            packet.payload = value;
            has_payload = true;
            return std::nullopt;
        case NFULA_SEQ:
            if (value.size() != 4) return Malformed{"sequence attribute of the wrong size"};
            if (packet.sequence) return Malformed{"sequence given twice"};
            packet.sequence = big32(value, 0);
            return std::nullopt;
        case NFULA_TIMESTAMP:
            if (packet.time) return Malformed{"time stamp given twice"};
            return take_timestamp(value, packet);
        default:
            return std::nullopt;
    }
}

// The IP packet as far as both its own length field and the copied bytes reach.
struct IpPacket {
    Bytes bytes;           // from the IP header to the packet's end or the copy's, whichever first
    std::size_t declared;  // the packet's length by its header
};

Expected<LoggedSyn, Malformed> parse_tcp(const IpPacket& ip, std::size_t at, LoggedSyn syn) {
    if (ip.bytes.size() < at + 20) return Malformed{"TCP header cut short"};
    const Bytes tcp = ip.bytes.subspan(at);
    const std::size_t data_offset = tcp[12] >> 4;
    if (data_offset < 5) return Malformed{"TCP data offset below 5"};
    if (at + data_offset * 4 > ip.declared) return Malformed{"TCP header longer than its packet"};
    syn.source_port = big16(tcp, 0);
    syn.destination_port = big16(tcp, 2);
    syn.sequence = big32(tcp, 4);
    syn.flags = tcp[13];
    return syn;
}

std::string address_text(int family, const std::uint8_t* address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, address, text, sizeof text);
    return text;
}

Expected<LoggedSyn, Malformed> parse_ipv4(Bytes payload) {
    if (payload.size() < 20) return Malformed{"IPv4 header cut short"};
    if (payload[0] >> 4 != 4) return Malformed{"IPv4 packet of another IP version"};
    const std::size_t header_length = (payload[0] & 0x0f) * 4u;
    if (header_length < 20) return Malformed{"IPv4 header length below 20"};
    if (payload.size() < header_length) return Malformed{"IPv4 options cut short"};
    const std::size_t total_length = big16(payload, 2);
    if (total_length < header_length) return Malformed{"IPv4 total length below its header"};
    if ((big16(payload, 6) & 0x1fff) != 0) return Malformed{"IPv4 fragment after the first"};
    if (payload[9] != IPPROTO_TCP) return Malformed{"IPv4 packet not TCP"};

    LoggedSyn syn;
    syn.family = AF_INET;
    syn.source = address_text(AF_INET, payload.data() + 12);
    const IpPacket ip{payload.first(std::min(payload.size(), total_length)), total_length};
    return parse_tcp(ip, header_length, std::move(syn));
}

// IPv6 extension headers before the TCP header: at most this many are walked.
constexpr int most_extension_headers = 8;

Expected<LoggedSyn, Malformed> parse_ipv6(Bytes payload) {
    if (payload.size() < 40) return Malformed{"IPv6 header cut short"};
    if (payload[0] >> 4 != 6) return Malformed{"IPv6 packet of another IP version"};
    const std::size_t total_length = 40 + std::size_t{big16(payload, 4)};
    const IpPacket ip{payload.first(std::min(payload.size(), total_length)), total_length};

    LoggedSyn syn;
    syn.family = AF_INET6;
    syn.source = address_text(AF_INET6, payload.data() + 8);

    std::uint8_t next = payload[6];
    std::size_t at = 40;
    for (int walked = 0; walked <= most_extension_headers; ++walked) {
        switch (next) {
            case IPPROTO_TCP:
                return parse_tcp(ip, at, std::move(syn));
            case IPPROTO_HOPOPTS:
                if (walked != 0) return Malformed{"IPv6 hop-by-hop options after another header"};
                [[fallthrough]];
            case IPPROTO_ROUTING:
            case IPPROTO_DSTOPTS: {
                if (ip.bytes.size() < at + 2) return Malformed{"IPv6 extension header cut short"};
                const std::size_t length = (ip.bytes[at + 1] + 1u) * 8;
                if (ip.bytes.size() < at + length) {
                    return Malformed{"IPv6 extension header cut short"};
                }
                next = ip.bytes[at];
                at += length;
                break;
            }
            case IPPROTO_FRAGMENT:
                if (ip.bytes.size() < at + 8) return Malformed{"IPv6 fragment header cut short"};
                if ((big16(ip.bytes, at + 2) & 0xfff8) != 0) {
                    return Malformed{"IPv6 fragment after the first"};
                }
                next = ip.bytes[at];
                at += 8;
                break;
            default:
                // ESP and AH hide or shift what follows; "no next header" has nothing.
                return Malformed{"IPv6 packet not TCP"};
        }
    }
    return Malformed{"too many IPv6 extension headers"};
}

}  // namespace

Expected<LoggedPacket, Malformed> parse_nflog_message(Bytes message) {
    if (message.size() < attributes_at) return Malformed{"message shorter than its headers"};
    if (host32(message, 0) != message.size()) return Malformed{"message length mismatch"};
    if (host16(message, 4) != packet_type) return Malformed{"not an NFLOG packet message"};

    LoggedPacket packet;
    packet.family = message[header_size];
    if (packet.family != AF_INET && packet.family != AF_INET6) {
        return Malformed{"packet neither IPv4 nor IPv6"};
    }
    bool has_prefix = false;
    bool has_payload = false;
    std::size_t at = attributes_at;
    while (at < message.size()) {
        if (message.size() - at < NLA_HDRLEN) return Malformed{"attribute header cut short"};
        const std::size_t length = host16(message, at);
        if (length < NLA_HDRLEN) return Malformed{"attribute length below its header"};
        if (length > message.size() - at) return Malformed{"attribute overruns its message"};
        const auto type = static_cast<std::uint16_t>(host16(message, at + 2) & NLA_TYPE_MASK);
        const Bytes value = message.subspan(at + NLA_HDRLEN, length - NLA_HDRLEN);
        if (auto bad = take_attribute(type, value, packet, has_prefix, has_payload)) return *bad;
        // The last attribute's padding may lie past the message's end.
        at = std::min(message.size(), at + NLA_ALIGN(length));
    }
    if (!has_payload) return Malformed{"packet without payload"};
    return packet;
}

void parse_nflog_datagram(Bytes datagram, const std::function<void(const LoggedPacket&)>& on_packet,
                          const std::function<void(Malformed)>& on_malformed) {
    std::size_t at = 0;
    while (at < datagram.size()) {
        if (datagram.size() - at < header_size) {
            on_malformed(Malformed{"message header cut short"});
            return;
        }
        const std::size_t length = host32(datagram, at);
        if (length < header_size) {
            on_malformed(Malformed{"message length below its header"});
            return;
        }
        if (length > datagram.size() - at) {
            on_malformed(Malformed{"message length overruns its datagram"});
            return;
        }
        const std::uint16_t type = host16(datagram, at + 4);
        if (type != NLMSG_DONE && type != NLMSG_NOOP) {
            auto packet = parse_nflog_message(datagram.subspan(at, length));
            if (packet) {
                on_packet(*packet);
            } else {
                on_malformed(packet.error());
            }
        }
        at = std::min(datagram.size(), at + NLMSG_ALIGN(length));
    }
}

Expected<LoggedSyn, Malformed> parse_logged_syn(int family, Bytes payload) {
    if (family == AF_INET) return parse_ipv4(payload);
    if (family == AF_INET6) return parse_ipv6(payload);
    return Malformed{"packet neither IPv4 nor IPv6"};
}

}  // namespace halvoran
