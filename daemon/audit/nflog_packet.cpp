/*
 * Reads what the kernel's NFLOG sends over netlink, in two stages, testing lengths before it reads
 * the bytes behind them. parse_nflog_datagram() splits a datagram into messages and hands them to
 * parse_nflog_message(), which gathers prefix, payload, sequence and time from the attributes.
 * parse_logged_syn() then takes a family and a payload and walks the IP headers to the TCP header.
 * Input that does not fit becomes a Malformed with its reason; after a bad message the next one is
 * still read, but a bad message length ends the datagram.
 */
#include "daemon/audit/nflog_packet.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <sys/socket.h>

#include <cstring>

namespace halvoran {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The IP and TCP headers lie at any offset within a payload, so their fields are copied out
// rather than read through casts.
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
    // The high half comes first. It is widened before the shift, since shifting a 32-bit value by
    // 32 is undefined.
    return std::uint64_t{big32(bytes, at)} << 32 | big32(bytes, at + 4);
}

constexpr std::size_t attributes_at = MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(nfgenmsg));
// nfnetlink keeps the subsystem in the high byte of a message type and the message in the low
// byte.
constexpr std::uint16_t packet_type = NFNL_SUBSYS_ULOG << 8 | NFULNL_MSG_PACKET;

// The kernel's time stamps are seconds and microseconds since the epoch; beyond this many
// seconds a time point in nanoseconds would overflow.
constexpr std::uint64_t latest_second = std::uint64_t{1} << 33;

std::optional<Malformed> take_timestamp(Bytes value, LoggedPacket& packet) {
    // Reads 16 bytes; take_attribute() has checked that the value holds at least a whole time
    // stamp.
    const std::uint64_t seconds = big64(value, 0);
    const std::uint64_t microseconds = big64(value, 8);
    // 2^33 s are about 8.59e18 ns, below the 9.22e18 that a signed 64-bit count holds. A
    // microsecond part of 1,000,000 would be a whole second and is refused.
    if (seconds > latest_second || microseconds >= 1'000'000) {
        return Malformed{"time stamp out of range"};
    }
    packet.time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds)));
    return std::nullopt;
}

// One attribute that the packet needs; the others are skipped.
std::optional<Malformed> take_attribute(const nlattr* attribute, LoggedPacket& packet,
                                        bool& has_prefix, bool& has_payload) {
    const Bytes value(static_cast<const std::uint8_t*>(mnl_attr_get_payload(attribute)),
                      mnl_attr_get_payload_len(attribute));
    switch (mnl_attr_get_type(attribute)) {
        case NFULA_PREFIX:
            // A flag is needed because an empty prefix, which is accepted, would look the same as
            // none. A second prefix fails the message instead of replacing the first.
            if (has_prefix) return Malformed{"prefix given twice"};
            // The kernel sends the prefix with its terminating NUL.
            if (mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) < 0) {
                return Malformed{"prefix without its terminating NUL"};
            }
            // Reads up to the NUL, which the check above has found inside the attribute.
            packet.prefix = mnl_attr_get_str(attribute);
            has_prefix = true;
            return std::nullopt;
        case NFULA_PAYLOAD:
            if (has_payload) return Malformed{"payload given twice"};
            packet.payload = value;
            has_payload = true;
            return std::nullopt;
        case NFULA_SEQ:
            if (mnl_attr_validate(attribute, MNL_TYPE_U32) < 0) {
                return Malformed{"sequence attribute of the wrong size"};
            }
            if (packet.sequence) return Malformed{"sequence given twice"};
            // nfnetlink_log sends its numbers in network byte order, unlike the fields of the
            // netlink header, which are in host order.
            packet.sequence = ntohl(mnl_attr_get_u32(attribute));
            return std::nullopt;
        case NFULA_TIMESTAMP:
            if (packet.time) return Malformed{"time stamp given twice"};
            if (mnl_attr_validate2(attribute, MNL_TYPE_UNSPEC,
                                   sizeof(nfulnl_msg_packet_timestamp)) < 0) {
                return Malformed{"time stamp of the wrong size"};
            }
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
    // Twenty bytes are a TCP header without options, and the fields read below lie within them.
    if (ip.bytes.size() < at + 20) return Malformed{"TCP header cut short"};
    const Bytes tcp = ip.bytes.subspan(at);
    const std::size_t data_offset = tcp[12] >> 4;
    if (data_offset < 5) return Malformed{"TCP data offset below 5"};
    // Compared with the declared length, not the copied one, since a copy may end within the
    // options. With at 20, data offset 10 and a declared length of 60, 20 + 40 fits even if only
    // 40 bytes were copied.
    if (at + data_offset * 4 > ip.declared) return Malformed{"TCP header longer than its packet"};
    syn.source_port = big16(tcp, 0);
    syn.destination_port = big16(tcp, 2);
    syn.sequence = big32(tcp, 4);
    // The flag byte goes out as it is, so a TCP packet without SYN parses too.
    syn.flags = tcp[13];
    return syn;
}

std::string address_text(int family, const std::uint8_t* address) {
    // Zeroed, so that the result is an empty text if inet_ntop() fails.
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, address, text, sizeof text);
    return text;
}

Expected<LoggedSyn, Malformed> parse_ipv4(Bytes payload) {
    if (payload.size() < 20) return Malformed{"IPv4 header cut short"};
    if (payload[0] >> 4 != 4) return Malformed{"IPv4 packet of another IP version"};
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and 0x46 gives 24, with 4
    // bytes of options.
    const std::size_t header_length = std::size_t{payload[0] & 0x0fu} * 4;
    if (header_length < 20) return Malformed{"IPv4 header length below 20"};
    if (payload.size() < header_length) return Malformed{"IPv4 options cut short"};
    const std::size_t total_length = big16(payload, 2);
    if (total_length < header_length) return Malformed{"IPv4 total length below its header"};
    // The low 13 bits are the fragment offset; a later fragment does not start with the TCP
    // header. 0x4000 (do not fragment) and 0x2000 (more fragments) have offset 0 and pass.
    if ((big16(payload, 6) & 0x1fff) != 0) return Malformed{"IPv4 fragment after the first"};
    if (payload[9] != IPPROTO_TCP) return Malformed{"IPv4 packet not TCP"};

    LoggedSyn syn;
    syn.family = AF_INET;
    syn.source = address_text(AF_INET, payload.data() + 12);
    // Bytes past the IP length are cut off so that they are not read as TCP: a 64-byte payload
    // with a total length of 60 leaves 60.
    const IpPacket ip{payload.first(std::min(payload.size(), total_length)), total_length};
    return parse_tcp(ip, header_length, std::move(syn));
}

// IPv6 extension headers before the TCP header: at most this many are walked.
constexpr int most_extension_headers = 8;

Expected<LoggedSyn, Malformed> parse_ipv6(Bytes payload) {
    if (payload.size() < 40) return Malformed{"IPv6 header cut short"};
    if (payload[0] >> 4 != 6) return Malformed{"IPv6 packet of another IP version"};
    // The length field leaves out the fixed 40-byte header: a field of 24 means 64 bytes in all.
    const std::size_t total_length = 40 + std::size_t{big16(payload, 4)};
    const IpPacket ip{payload.first(std::min(payload.size(), total_length)), total_length};

    LoggedSyn syn;
    syn.family = AF_INET6;
    syn.source = address_text(AF_INET6, payload.data() + 8);

    std::uint8_t next = payload[6];
    std::size_t at = 40;
    // The extra pass finds a TCP header after eight extension headers, when walked is 8; a ninth
    // extension header ends the loop instead.
    for (int walked = 0; walked <= most_extension_headers; ++walked) {
        switch (next) {
            case IPPROTO_TCP:
                return parse_tcp(ip, at, std::move(syn));
            case IPPROTO_HOPOPTS:
                // IPv6 allows these options only directly after the fixed header.
                if (walked != 0) return Malformed{"IPv6 hop-by-hop options after another header"};
                [[fallthrough]];
            case IPPROTO_ROUTING:
            case IPPROTO_DSTOPTS: {
                if (ip.bytes.size() < at + 2) return Malformed{"IPv6 extension header cut short"};
                // The length byte counts 8-byte units beyond the first: 0 means 8 bytes and 1
                // means 16.
                const std::size_t length = (std::size_t{ip.bytes[at + 1]} + 1) * 8;
                if (ip.bytes.size() < at + length) {
                    return Malformed{"IPv6 extension header cut short"};
                }
                next = ip.bytes[at];
                at += length;
                break;
            }
            case IPPROTO_FRAGMENT:
                if (ip.bytes.size() < at + 8) return Malformed{"IPv6 fragment header cut short"};
                // The upper 13 bits are the offset: 0x0001, a first fragment with more to follow,
                // passes, and 0x0008 is refused.
                if ((big16(ip.bytes, at + 2) & 0xfff8) != 0) {
                    return Malformed{"IPv6 fragment after the first"};
                }
                next = ip.bytes[at];
                // This header has a fixed size; its second byte is reserved and gives no length.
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
    const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
    // Comes before the first read through header, since the span may be too short to hold one.
    if (message.size() < attributes_at) return Malformed{"message shorter than its headers"};
    if (header->nlmsg_len != message.size()) return Malformed{"message length mismatch"};
    if (header->nlmsg_type != packet_type) return Malformed{"not an NFLOG packet message"};

    LoggedPacket packet;
    packet.family = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(header))->nfgen_family;
    if (packet.family != AF_INET && packet.family != AF_INET6) {
        return Malformed{"packet neither IPv4 nor IPv6"};
    }
    bool has_prefix = false;
    bool has_payload = false;
    // The last attribute's padding may lie past the message's end.
    const std::uint8_t* end = message.data() + message.size();
    for (const auto* attribute =
             static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(header, sizeof(nfgenmsg)));
         reinterpret_cast<const std::uint8_t*>(attribute) < end;
         attribute = mnl_attr_next(attribute)) {
        // mnl_attr_next() steps by the attribute's own length, so this test comes first; a length
        // of 0 would keep the loop in place.
        if (!mnl_attr_ok(attribute, static_cast<int>(
                                        end - reinterpret_cast<const std::uint8_t*>(attribute)))) {
            return Malformed{"attribute length beyond its message or below its header"};
        }
        if (auto bad = take_attribute(attribute, packet, has_prefix, has_payload)) return *bad;
    }
    // Only the payload is required; prefix, sequence and time may be missing.
    if (!has_payload) return Malformed{"packet without payload"};
    return packet;
}

void parse_nflog_datagram(Bytes datagram, const std::function<void(const LoggedPacket&)>& on_packet,
                          const std::function<void(Malformed)>& on_malformed) {
    // Each message's padding is taken off what is left, so that a last message without it
    // leaves less than nothing.
    auto left = static_cast<int>(datagram.size());
    // mnl_nlmsg_next() lowers left by the padded length: a last message of 53 bytes takes 56 off
    // 53, which leaves -3 and ends the loop.
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(datagram.data()); left > 0;
         message = mnl_nlmsg_next(message, &left)) {
        // libmnl takes a length of 2 GiB or more for a negative one, which fits anywhere.
        if (!mnl_nlmsg_ok(message, left) || message->nlmsg_len > static_cast<unsigned>(left)) {
            on_malformed(Malformed{"message length beyond its datagram or below its header"});
            // Without a valid length there is no telling where the next message starts, so the
            // rest is given up.
            return;
        }
        if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_NOOP) continue;
        auto packet = parse_nflog_message(
            Bytes(reinterpret_cast<const std::uint8_t*>(message), message->nlmsg_len));
        if (packet) {
            on_packet(*packet);
        } else {
            on_malformed(packet.error());
        }
    }
}

Expected<LoggedSyn, Malformed> parse_logged_syn(int family, Bytes payload) {
    // The family comes from the caller, and each parser checks it against the version in the
    // payload's first four bits.
    if (family == AF_INET) return parse_ipv4(payload);
    if (family == AF_INET6) return parse_ipv6(payload);
    return Malformed{"packet neither IPv4 nor IPv6"};
}

}  // namespace halvoran
