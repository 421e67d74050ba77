// The NFLOG parser on hand-built messages and packets: good SYNs over IPv4 and IPv6 (with
// extension headers), and every way a length or a field can be wrong.
#include "daemon/audit/nflog_packet.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

namespace halvoran {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::string_view_literals;

void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, static_cast<std::uint16_t>(value >> 16));
    put16(bytes, at + 2, static_cast<std::uint16_t>(value));
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes changed(Bytes bytes, const std::function<void(Bytes&)>& change) {
    change(bytes);
    return bytes;
}

Bytes cut(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// A TCP header of `data_offset` words from port 40000 to 22.
Bytes tcp(std::uint32_t sequence = 0x01020304, std::uint8_t data_offset = 5,
          std::uint8_t flags = 0x02) {
    Bytes header(std::max<std::size_t>(20, data_offset * 4u), 0);
    put16(header, 0, 40000);
    put16(header, 2, 22);
    put32(header, 4, sequence);
    header[12] = static_cast<std::uint8_t>(data_offset << 4);
    header[13] = flags;
    return header;
}

// An IPv4 packet from 192.0.2.7 around `inner`, with `words` words of header.
Bytes ipv4(const Bytes& inner, std::uint8_t words = 5, std::uint16_t fragment = 0,
           std::uint8_t protocol = IPPROTO_TCP) {
    Bytes header(words * 4u, 0);
    header[0] = static_cast<std::uint8_t>(0x40 | words);
    put16(header, 2, static_cast<std::uint16_t>(header.size() + inner.size()));
    put16(header, 6, fragment);
    header[8] = 64;
    header[9] = protocol;
    put32(header, 12, 0xC0000207);
    put32(header, 16, 0xC6336401);
    return join({header, inner});
}

// An IPv6 packet from 2001:db8::7 around `inner`, whose first header is `next`.
Bytes ipv6(const Bytes& inner, std::uint8_t next = IPPROTO_TCP) {
    Bytes header(40, 0);
    header[0] = 0x60;
    put16(header, 4, static_cast<std::uint16_t>(inner.size()));
    header[6] = next;
    header[7] = 64;
    put32(header, 8, 0x20010db8);
    header[23] = 7;
    put32(header, 24, 0x20010db8);
    header[39] = 1;
    return join({header, inner});
}

// A hop-by-hop, routing or destination options header of (units + 1) * 8 bytes.
Bytes extension(std::uint8_t next, std::uint8_t units = 0) {
    Bytes header((units + 1u) * 8, 0);
    header[0] = next;
    header[1] = units;
    return header;
}

Bytes fragment(std::uint8_t next, std::uint16_t offset_units, bool more) {
    Bytes header(8, 0);
    header[0] = next;
    put16(header, 2, static_cast<std::uint16_t>(offset_units << 3 | (more ? 1 : 0)));
    put32(header, 4, 0x1234);
    return header;
}

struct SynCase {
    const char* what;
    int family;
    Bytes payload;
    const char* source;
    std::uint32_t sequence;
};

TEST(NflogPacketTest, ReadsTheTcpHeaderOfGoodSyns) {
    const SynCase cases[] = {
        {"IPv4", AF_INET, ipv4(tcp()), "192.0.2.7", 0x01020304},
        {"IPv4 with options", AF_INET, ipv4(tcp(0xFFFFFFFF), 15), "192.0.2.7", 0xFFFFFFFF},
        {"IPv4 first fragment", AF_INET, ipv4(tcp(), 5, 0x2000), "192.0.2.7", 0x01020304},
        {"IPv4 TCP options beyond the copy", AF_INET, cut(ipv4(tcp(7, 15)), 40), "192.0.2.7", 7},
        {"IPv4 with padding copied", AF_INET, join({ipv4(tcp()), Bytes(6, 0)}), "192.0.2.7",
         0x01020304},
        {"IPv6", AF_INET6, ipv6(tcp(42)), "2001:db8::7", 42},
        {"IPv6 with TCP options", AF_INET6, ipv6(tcp(42, 10)), "2001:db8::7", 42},
        {"IPv6 with each extension header", AF_INET6,
         ipv6(join({extension(IPPROTO_DSTOPTS), extension(IPPROTO_ROUTING, 2),
                    extension(IPPROTO_FRAGMENT, 1), fragment(IPPROTO_DSTOPTS, 0, true),
                    extension(IPPROTO_TCP), tcp(9)}),
              IPPROTO_HOPOPTS),
         "2001:db8::7", 9},
        {"IPv6 with eight extension headers", AF_INET6,
         ipv6(join({extension(IPPROTO_DSTOPTS), extension(IPPROTO_DSTOPTS),
                    extension(IPPROTO_DSTOPTS), extension(IPPROTO_DSTOPTS),
                    extension(IPPROTO_DSTOPTS), extension(IPPROTO_DSTOPTS),
                    extension(IPPROTO_DSTOPTS), extension(IPPROTO_TCP), tcp(9)}),
              IPPROTO_DSTOPTS),
         "2001:db8::7", 9},
    };
    for (const auto& c : cases) {
        const auto syn = parse_logged_syn(c.family, c.payload);
        ASSERT_TRUE(syn) << c.what << ": " << syn.error().reason;
        EXPECT_EQ(syn->family, c.family) << c.what;
        EXPECT_EQ(syn->source, c.source) << c.what;
        EXPECT_EQ(syn->source_port, 40000) << c.what;
        EXPECT_EQ(syn->destination_port, 22) << c.what;
        EXPECT_EQ(syn->sequence, c.sequence) << c.what;
        EXPECT_EQ(syn->flags, 0x02) << c.what;
    }
}

struct BadCase {
    const char* what;
    int family;
    Bytes payload;
    const char* reason;
};

TEST(NflogPacketTest, RefusesMalformedAndTruncatedPackets) {
    const Bytes v4 = ipv4(tcp());
    const Bytes v6 = ipv6(tcp());
    const auto dstopts = [](int count) {
        Bytes chain;
        for (int i = 0; i < count; ++i) chain = join({chain, extension(IPPROTO_DSTOPTS)});
        return chain;
    };
    const BadCase cases[] = {
        {"no family", AF_UNSPEC, v4, "packet neither IPv4 nor IPv6"},
        {"nothing", AF_INET, {}, "IPv4 header cut short"},
        {"IPv4 cut in its header", AF_INET, cut(v4, 19), "IPv4 header cut short"},
        {"IPv6 under IPv4", AF_INET, ipv6(tcp()), "IPv4 packet of another IP version"},
        {"IPv4 header length 16", AF_INET, changed(v4, [](Bytes& b) { b[0] = 0x44; }),
         "IPv4 header length below 20"},
        {"IPv4 options cut", AF_INET, cut(ipv4(tcp(), 15), 50), "IPv4 options cut short"},
        {"IPv4 total length below its header", AF_INET,
         changed(v4, [](Bytes& b) { put16(b, 2, 19); }), "IPv4 total length below its header"},
        {"IPv4 later fragment", AF_INET, ipv4(tcp(), 5, 0x0001), "IPv4 fragment after the first"},
        {"IPv4 last fragment", AF_INET, ipv4(tcp(), 5, 0x1fff), "IPv4 fragment after the first"},
        {"IPv4 UDP", AF_INET, ipv4(tcp(), 5, 0, IPPROTO_UDP), "IPv4 packet not TCP"},
        {"IPv4 cut in TCP", AF_INET, cut(v4, 39), "TCP header cut short"},
        {"IPv4 total length short of TCP", AF_INET, changed(v4, [](Bytes& b) { put16(b, 2, 39); }),
         "TCP header cut short"},
        {"TCP data offset 4", AF_INET, ipv4(tcp(1, 4)), "TCP data offset below 5"},
        {"TCP header past its packet", AF_INET,
         ipv4(changed(tcp(), [](Bytes& b) { b[12] = 0x60; })), "TCP header longer than its packet"},
        {"IPv6 cut in its header", AF_INET6, cut(v6, 39), "IPv6 header cut short"},
        {"IPv4 under IPv6", AF_INET6, join({v4, Bytes(20, 0)}),
         "IPv6 packet of another IP version"},
        {"IPv6 payload length short of TCP", AF_INET6,
         changed(v6, [](Bytes& b) { put16(b, 4, 19); }), "TCP header cut short"},
        {"IPv6 cut in TCP", AF_INET6, cut(v6, 59), "TCP header cut short"},
        {"IPv6 extension header longer than the packet", AF_INET6,
         ipv6(join({changed(extension(IPPROTO_TCP), [](Bytes& b) { b[1] = 3; }), Bytes(8, 0)}),
              IPPROTO_HOPOPTS),
         "IPv6 extension header cut short"},
        {"IPv6 extension header cut before its length", AF_INET6,
         cut(ipv6(join({extension(IPPROTO_TCP), tcp()}), IPPROTO_DSTOPTS), 41),
         "IPv6 extension header cut short"},
        {"IPv6 hop-by-hop after another header", AF_INET6,
         ipv6(join({extension(IPPROTO_HOPOPTS), extension(IPPROTO_TCP), tcp()}), IPPROTO_DSTOPTS),
         "IPv6 hop-by-hop options after another header"},
        {"IPv6 fragment header cut", AF_INET6,
         cut(ipv6(join({fragment(6, 0, true), tcp()}), 44), 44), "IPv6 fragment header cut short"},
        {"IPv6 later fragment", AF_INET6, ipv6(join({fragment(6, 1, false), tcp()}), 44),
         "IPv6 fragment after the first"},
        {"IPv6 ESP", AF_INET6, ipv6(tcp(), IPPROTO_ESP), "IPv6 packet not TCP"},
        {"IPv6 AH", AF_INET6, ipv6(join({extension(6), tcp()}), IPPROTO_AH), "IPv6 packet not TCP"},
        {"IPv6 no next header", AF_INET6, ipv6(tcp(), IPPROTO_NONE), "IPv6 packet not TCP"},
        {"IPv6 UDP after options", AF_INET6,
         ipv6(join({extension(IPPROTO_UDP), tcp()}), IPPROTO_DSTOPTS), "IPv6 packet not TCP"},
        {"nine IPv6 extension headers", AF_INET6,
         ipv6(join({dstopts(8), extension(IPPROTO_TCP), tcp()}), IPPROTO_DSTOPTS),
         "too many IPv6 extension headers"},
    };
    for (const auto& c : cases) {
        const auto syn = parse_logged_syn(c.family, c.payload);
        ASSERT_FALSE(syn) << c.what;
        EXPECT_EQ(syn.error().reason, c.reason) << c.what;
    }
}

constexpr std::uint16_t packet_type = NFNL_SUBSYS_ULOG << 8 | NFULNL_MSG_PACKET;

struct Attribute {
    std::uint16_t type;
    Bytes value;
    std::optional<std::uint16_t> length = {};  // as written, when not the true one
};

Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

Bytes be32(std::uint32_t value) {
    Bytes bytes(4);
    put32(bytes, 0, value);
    return bytes;
}

Bytes timestamp(std::uint64_t seconds, std::uint64_t microseconds) {
    Bytes bytes(16);
    put32(bytes, 0, static_cast<std::uint32_t>(seconds >> 32));
    put32(bytes, 4, static_cast<std::uint32_t>(seconds));
    put32(bytes, 8, static_cast<std::uint32_t>(microseconds >> 32));
    put32(bytes, 12, static_cast<std::uint32_t>(microseconds));
    return bytes;
}

// A netlink message as the kernel writes it: host-order header, nfgenmsg, padded attributes.
Bytes message(std::uint8_t family, const std::vector<Attribute>& attributes,
              std::uint16_t type = packet_type) {
    Bytes bytes(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), 0);
    bytes[NLMSG_HDRLEN] = family;
    for (const auto& attribute : attributes) {
        const std::size_t at = bytes.size();
        const auto length = static_cast<std::uint16_t>(NLA_HDRLEN + attribute.value.size());
        const nlattr header{attribute.length.value_or(length), attribute.type};
        bytes.resize(at + NLA_HDRLEN);
        std::memcpy(bytes.data() + at, &header, sizeof header);
        bytes.insert(bytes.end(), attribute.value.begin(), attribute.value.end());
        bytes.resize(NLMSG_ALIGN(bytes.size()));
    }
    const nlmsghdr header{static_cast<std::uint32_t>(bytes.size()), type, 0, 0, 0};
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

Bytes set_length(Bytes bytes, std::uint32_t length) {
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes;
}

const Bytes payload = ipv4(tcp());

TEST(NflogPacketTest, ReadsAPacketMessage) {
    const Bytes bytes = message(AF_INET, {{NFULA_PACKET_HDR, Bytes(4, 0)},
                                          {NFULA_TIMESTAMP, timestamp(1700000000, 250000)},
                                          {NFULA_PAYLOAD, payload},
                                          {NFULA_PREFIX, text("halvoran 22 admitted\0"sv)},
                                          {NFULA_SEQ, be32(41)}});
    const auto packet = parse_nflog_message(bytes);
    ASSERT_TRUE(packet) << packet.error().reason;
    EXPECT_EQ(packet->prefix, "halvoran 22 admitted");
    EXPECT_EQ(packet->family, AF_INET);
    EXPECT_EQ(Bytes(packet->payload.begin(), packet->payload.end()), payload);
    EXPECT_EQ(packet->sequence, 41u);
    ASSERT_TRUE(packet->time);
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::microseconds>(packet->time->time_since_epoch())
            .count(),
        1700000000'250000);

    const auto bare = parse_nflog_message(message(AF_INET6, {{NFULA_PAYLOAD, {}}}));
    ASSERT_TRUE(bare) << bare.error().reason;
    EXPECT_EQ(bare->prefix, "");
    EXPECT_EQ(bare->family, AF_INET6);
    EXPECT_TRUE(bare->payload.empty());
    EXPECT_FALSE(bare->sequence);
    EXPECT_FALSE(bare->time);
}

struct BadMessage {
    const char* what;
    Bytes bytes;
    const char* reason;
};

TEST(NflogPacketTest, RefusesMalformedMessages) {
    const Attribute good_payload{NFULA_PAYLOAD, payload};
    const Bytes good = message(AF_INET, {good_payload});
    const BadMessage cases[] = {
        {"shorter than its headers", cut(good, 19), "message shorter than its headers"},
        {"length field too long", set_length(good, static_cast<std::uint32_t>(good.size() + 4)),
         "message length mismatch"},
        {"a configuration message",
         message(AF_INET, {good_payload}, NFNL_SUBSYS_ULOG << 8 | NFULNL_MSG_CONFIG),
         "not an NFLOG packet message"},
        {"a conntrack message", message(AF_INET, {good_payload}, NFNL_SUBSYS_CTNETLINK << 8),
         "not an NFLOG packet message"},
        {"bridge family", message(AF_BRIDGE, {good_payload}), "packet neither IPv4 nor IPv6"},
        {"attribute length below its header", message(AF_INET, {good_payload, {NFULA_MARK, {}, 3}}),
         "attribute length beyond its message or below its header"},
        {"attribute overruns", message(AF_INET, {{NFULA_PAYLOAD, payload, 200}}),
         "attribute length beyond its message or below its header"},
        {"attribute header cut", join({message(AF_INET, {good_payload}), Bytes(2, 0)}),
         "message length mismatch"},
        {"attribute header cut, length agreeing",
         [&] {
             Bytes bytes = join({good, Bytes(2, 0)});
             return set_length(bytes, static_cast<std::uint32_t>(bytes.size()));
         }(),
         "attribute length beyond its message or below its header"},
        {"prefix without NUL", message(AF_INET, {good_payload, {NFULA_PREFIX, text("halvoran")}}),
         "prefix without its terminating NUL"},
        {"empty prefix", message(AF_INET, {good_payload, {NFULA_PREFIX, {}}}),
         "prefix without its terminating NUL"},
        {"two prefixes",
         message(AF_INET,
                 {good_payload, {NFULA_PREFIX, text("a\0"sv)}, {NFULA_PREFIX, text("b\0"sv)}}),
         "prefix given twice"},
        {"no payload", message(AF_INET, {{NFULA_PREFIX, text("a\0"sv)}}), "packet without payload"},
        {"two payloads", message(AF_INET, {good_payload, good_payload}), "payload given twice"},
        {"short sequence", message(AF_INET, {good_payload, {NFULA_SEQ, Bytes(3, 0)}}),
         "sequence attribute of the wrong size"},
        {"two sequences",
         message(AF_INET, {good_payload, {NFULA_SEQ, be32(1)}, {NFULA_SEQ, be32(2)}}),
         "sequence given twice"},
        {"short time stamp", message(AF_INET, {good_payload, {NFULA_TIMESTAMP, Bytes(8, 0)}}),
         "time stamp of the wrong size"},
        {"microseconds past a second",
         message(AF_INET, {good_payload, {NFULA_TIMESTAMP, timestamp(1, 1000000)}}),
         "time stamp out of range"},
        {"seconds past a time point's range",
         message(AF_INET, {good_payload, {NFULA_TIMESTAMP, timestamp(~0ull, 0)}}),
         "time stamp out of range"},
        {"two time stamps",
         message(AF_INET, {good_payload,
                           {NFULA_TIMESTAMP, timestamp(1, 0)},
                           {NFULA_TIMESTAMP, timestamp(1, 0)}}),
         "time stamp given twice"},
    };
    for (const auto& c : cases) {
        const auto packet = parse_nflog_message(c.bytes);
        ASSERT_FALSE(packet) << c.what;
        EXPECT_EQ(packet.error().reason, c.reason) << c.what;
    }
}

// What a walk over one datagram handed on, in order: a prefix per packet, a reason per
// malformed message.
std::vector<std::string> walk(const Bytes& datagram) {
    std::vector<std::string> seen;
    parse_nflog_datagram(
        datagram, [&](const LoggedPacket& packet) { seen.emplace_back(packet.prefix); },
        [&](Malformed malformed) { seen.push_back("! " + std::string(malformed.reason)); });
    return seen;
}

Bytes logged(const char* prefix) {
    return message(AF_INET,
                   {{NFULA_PREFIX, text(std::string(prefix) + '\0')}, {NFULA_PAYLOAD, payload}});
}

// A message whose last attribute, the prefix, goes without the padding after it.
Bytes unpadded(const char* prefix) {
    Bytes bytes = message(
        AF_INET, {{NFULA_PAYLOAD, payload}, {NFULA_PREFIX, text(std::string(prefix) + '\0')}});
    const std::size_t padding = NLA_ALIGN(std::strlen(prefix) + 1) - (std::strlen(prefix) + 1);
    return set_length(cut(bytes, bytes.size() - padding),
                      static_cast<std::uint32_t>(bytes.size() - padding));
}

TEST(NflogPacketTest, WalksTheMessagesOfADatagram) {
    const Bytes done = message(0, {}, NLMSG_DONE);
    const Bytes bad = message(AF_INET, {{NFULA_PREFIX, text("c\0"sv)}});
    const struct {
        const char* what;
        Bytes datagram;
        std::vector<std::string> seen;
    } cases[] = {
        {"nothing", {}, {}},
        {"one record", logged("a"), {"a"}},
        {"a batch", join({logged("a"), logged("b"), done}), {"a", "b"}},
        {"a last message without its padding", join({logged("a"), unpadded("bc")}), {"a", "bc"}},
        {"a malformed message between good ones",
         join({logged("a"), bad, logged("b"), done}),
         {"a", "! packet without payload", "b"}},
        {"a header cut short at the end",
         join({logged("a"), Bytes(8, 0)}),
         {"a", "! message length beyond its datagram or below its header"}},
        {"a length that overruns the datagram",
         join({logged("a"), set_length(logged("b"), 4096), logged("c")}),
         {"a", "! message length beyond its datagram or below its header"}},
        {"a length of 2 GiB",
         join({logged("a"), set_length(logged("b"), 0x80000000)}),
         {"a", "! message length beyond its datagram or below its header"}},
        {"a length below the header",
         join({set_length(logged("a"), 8), logged("b")}),
         {"! message length beyond its datagram or below its header"}},
        {"an error message", message(0, {}, NLMSG_ERROR), {"! not an NFLOG packet message"}},
    };
    for (const auto& c : cases) EXPECT_EQ(walk(c.datagram), c.seen) << c.what;
}

// A batch that the kernel sent for five SYNs to port 22 from loopback, with sequence numbers
// 1000 to 1004, IPv4 and IPv6 in turn (the fuzzer's seed).
TEST(NflogPacketTest, ReadsABatchTheKernelSent) {
    std::ifstream file(HALVORAN_SOURCE_DIR "/tests/fuzz/nflog_corpus/batch.bin", std::ios::binary);
    const Bytes datagram{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<LoggedSyn> syns;
    std::vector<std::uint32_t> numbers;
    parse_nflog_datagram(
        datagram,
        [&](const LoggedPacket& packet) {
            EXPECT_EQ(packet.prefix, "halvoran 22 admitted");
            EXPECT_TRUE(packet.time);
            numbers.push_back(packet.sequence.value_or(0));
            auto syn = parse_logged_syn(packet.family, packet.payload);
            ASSERT_TRUE(syn) << syn.error().reason;
            syns.push_back(*syn);
        },
        [](Malformed malformed) { ADD_FAILURE() << malformed.reason; });
    ASSERT_EQ(syns.size(), 5u);
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{3, 4, 5, 6, 7}));
    for (std::uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(syns[i].source, i % 2 ? "::1" : "127.0.0.1");
        EXPECT_EQ(syns[i].destination_port, 22);
        EXPECT_EQ(syns[i].sequence, 1000 + i);
        EXPECT_EQ(syns[i].flags, 0x02);
    }
}

}  // namespace
}  // namespace halvoran
