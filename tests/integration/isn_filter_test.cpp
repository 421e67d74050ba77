// What the kernel does with the rules: real TCP connections on loopback whose SYN carries a
// sequence number of the test's choosing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "daemon/nftables/sets.h"
#include "daemon/nftables/table.h"
#include "tests/support/isn_connect.h"
#include "tests/support/listing.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/tcp.h"
#include "tests/support/wait.h"

namespace halvoran {
namespace {

using testing::connect_with_isn;
using testing::ConnectOutcome;
using testing::listen_on_loopback;
using testing::Socket;

constexpr std::uint16_t port = 2222;
constexpr std::uint32_t published = 0x9E3779B9;
constexpr std::uint32_t unpublished = 0x7F4A7C15;

// Sends `text` on one socket and returns what the other one receives within a second.
std::string pass(const Socket& from, const Socket& to, const std::string& text) {
    if (send(from.get(), text.data(), text.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(text.size())) {
        return "(send failed)";
    }
    pollfd ready{to.get(), POLLIN, 0};
    if (poll(&ready, 1, 1000) != 1) return "(nothing arrived)";
    char buffer[64];
    const ssize_t n = recv(to.get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "(connection closed)";
}

// Protects `p`, opened by `live`, whose numbers live and stay used `timeout` seconds; the used
// numbers of a table that is there stay used, as when the daemon applies its configuration.
void protect(std::uint16_t p, std::uint64_t timeout, std::vector<std::uint32_t> live,
             Policy policy = Policy::Reject) {
    WantedTable wanted{{{p, policy, timeout, 8, {}}}, {}, {}};
    for (const std::uint32_t seq : live) wanted.open[0].live.push_back({p, seq, timeout});
    NftContext nft;
    const auto held = read_table(nft);
    ASSERT_TRUE(held);
    const auto made = make_table(nft, wanted, {held->invalidated, {}, {}}, held->exists);
    ASSERT_TRUE(made) << made.error().text();
}

// Sends one SYN over loopback IPv6 to [::1]:port from `source`, which need not be an address
// of this host, with the sequence number `seq`.
void send_syn(const char* source, std::uint16_t to, std::uint32_t seq) {
    struct {
        std::uint32_t version = htonl(6u << 28);
        std::uint16_t length = htons(20);
        std::uint8_t next = IPPROTO_TCP;
        std::uint8_t hops = 64;
        in6_addr source{};
        in6_addr destination = in6addr_loopback;
        std::uint16_t source_port = htons(40000);
        std::uint16_t destination_port;
        std::uint32_t sequence;
        std::uint32_t acknowledgement = 0;
        std::uint8_t offset = 5 << 4;
        std::uint8_t flags = 0x02;  // SYN
        std::uint16_t window = htons(65535);
        std::uint16_t checksum = 0;
        std::uint16_t urgent = 0;
    } __attribute__((packed)) packet;
    ASSERT_EQ(inet_pton(AF_INET6, source, &packet.source), 1);
    packet.destination_port = htons(to);
    packet.sequence = htonl(seq);
    // The checksum covers the pseudo-header (both addresses, the TCP length and protocol) and
    // the TCP header.
    std::uint32_t sum = 20 + IPPROTO_TCP;
    const auto add = [&](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; i += 2) sum += bytes[i] << 8 | bytes[i + 1];
    };
    add(&packet.source, 32);
    add(&packet.source_port, 20);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    packet.checksum = htons(static_cast<std::uint16_t>(~sum));
    const Socket raw(socket(AF_INET6, SOCK_RAW, IPPROTO_RAW));
    ASSERT_TRUE(raw);
    sockaddr_in6 to_address{};
    to_address.sin6_family = AF_INET6;
    to_address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(sendto(raw.get(), &packet, sizeof packet, 0,
                     reinterpret_cast<const sockaddr*>(&to_address), sizeof to_address),
              static_cast<ssize_t>(sizeof packet));
}

class IsnFilterTest : public ::testing::Test {
  protected:
    void SetUp() override { HALVORAN_REQUIRE_NETNS(); }
};

TEST_F(IsnFilterTest, PublishedNumberConnectsOnceAndUnpublishedNeverDoes) {
    protect(port, 30, {published});
    const Socket listener = listen_on_loopback(port);

    EXPECT_EQ(connect_with_isn(port, unpublished).outcome, ConnectOutcome::refused);
    EXPECT_EQ(connect_with_isn(port, published).outcome, ConnectOutcome::established);
    EXPECT_EQ(connect_with_isn(port, published).outcome, ConnectOutcome::refused);
}

TEST_F(IsnFilterTest, EstablishedConnectionOutlivesItsNumber) {
    protect(port, 1, {published});
    const Socket listener = listen_on_loopback(port);
    const auto client = connect_with_isn(port, published);
    ASSERT_EQ(client.outcome, ConnectOutcome::established);
    const Socket server(accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(server.get(), 0);

    // Both sets hold their elements for one second.
    ASSERT_TRUE(testing::eventually(
        [] {
            return !testing::holds("valid_seq", port, published) &&
                   !testing::holds("invalidated_seq", port, published);
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(connect_with_isn(port, published).outcome, ConnectOutcome::refused);
    EXPECT_EQ(pass(client.socket, server, "ping"), "ping");
    EXPECT_EQ(pass(server, client.socket, "pong"), "pong");
}

// A plain connection (no knock) to `address` and `port`: the errno of a refused connect, 0 when
// it connects, ETIMEDOUT when nothing answers within a second.
int plain_connect(const char* address, std::uint16_t port) {
    sockaddr_storage peer{};
    socklen_t length = 0;
    if (std::string_view(address).find(':') == std::string_view::npos) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        inet_pton(AF_INET, address, &v4->sin_addr);
        length = sizeof(*v4);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &v6->sin6_addr);
        length = sizeof(*v6);
    }
    const Socket socket(::socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0));
    if (connect(socket.get(), reinterpret_cast<sockaddr*>(&peer), length) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd done{socket.get(), POLLOUT, 0};
    if (poll(&done, 1, 1000) != 1) return ETIMEDOUT;
    int error = 0;
    socklen_t size = sizeof(error);
    getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    return error;
}

// Reject answers a SYN with a TCP reset, as a closed port does, over IPv4 and IPv6; ICMP
// port-unreachable would show a scanner that something filters the port. Drop stays silent.
TEST_F(IsnFilterTest, RejectAnswersWithAResetWhileDropStaysSilent) {
    const auto counting = testing::run({"nft", "-f", "-"}, R"(
        table inet answers {
            chain output {
                type filter hook output priority 0; policy accept;
                tcp flags & rst == rst counter name resets
                meta l4proto { icmp, ipv6-icmp } counter name unreachables
            }
            counter resets { }
            counter unreachables { }
        })");
    ASSERT_EQ(counting.status, 0) << counting.err;
    const struct {
        std::uint16_t port;
        Policy policy;
        int error;
    } cases[] = {{2222, Policy::Reject, ECONNREFUSED}, {2223, Policy::Drop, ETIMEDOUT}};
    for (const auto& c : cases) {
        protect(c.port, 30, {}, c.policy);
        // Listening, so that an answer can only come from the rules.
        const testing::Listener v4("127.0.0.1", c.port, [](int) {});
        const testing::Listener v6("::1", c.port, [](int) {});
        EXPECT_EQ(plain_connect("127.0.0.1", c.port), c.error) << c.port;
        EXPECT_EQ(plain_connect("::1", c.port), c.error) << c.port;
    }
    EXPECT_EQ(testing::counter_packets("answers", "resets"), 2u);
    EXPECT_EQ(testing::counter_packets("answers", "unreachables"), 0u);
}

// Every application makes the table anew and publishes the live numbers again; one used before
// must stay used, also when its port's timeout changed.
TEST_F(IsnFilterTest, UsedNumberStaysRefusedAfterReapplication) {
    protect(port, 30, {published});
    const Socket listener = listen_on_loopback(port);
    ASSERT_EQ(connect_with_isn(port, published).outcome, ConnectOutcome::established);

    protect(port, 30, {published, unpublished});
    EXPECT_EQ(connect_with_isn(port, published).outcome, ConnectOutcome::refused);
    protect(port, 45, {published, unpublished});
    EXPECT_EQ(connect_with_isn(port, published).outcome, ConnectOutcome::refused);
    EXPECT_EQ(connect_with_isn(port, unpublished).outcome, ConnectOutcome::established);
}

// Linux's TCP drops a SYN from an IPv4-mapped IPv6 source, so no connection can come of it: the
// port's chain drops it before looking at its number, which therefore stays unused.
TEST_F(IsnFilterTest, AnIpv4MappedSourceDoesNotUseTheNumberUp) {
    protect(port, 30, {published});
    send_syn("::ffff:127.0.0.1", port, published);
    EXPECT_FALSE(testing::holds("invalidated_seq", port, published)) << testing::list_table();
    const Socket listener = listen_on_loopback(port);
    EXPECT_EQ(connect_with_isn(port, published).outcome, ConnectOutcome::established);
}

// A SYN-ACK lost on its way back makes the client send its SYN again, with the same number,
// which is used up by then. The server's connection tracking has seen its own SYN-ACK, so the
// second SYN counts as part of an established connection and the handshake completes.
TEST_F(IsnFilterTest, HandshakeSurvivesALostSynAck) {
    protect(port, 30, {published});
    const Socket listener = listen_on_loopback(port);
    // Drops the first SYN-ACK to each client port, after connection tracking has seen it.
    const auto lossy = testing::run({"nft", "-f", "-"}, R"(
        table inet loss {
            set dropped { typeof tcp dport; flags dynamic; }
            chain input {
                type filter hook input priority -300; policy accept;
                tcp sport 2222 tcp flags & (syn | ack) == syn | ack tcp dport != @dropped add @dropped { tcp dport } drop
                tcp dport 2222 tcp flags & (syn | ack) == syn counter name syns
            }
            counter syns { }
        })");
    ASSERT_EQ(lossy.status, 0) << lossy.err;

    const auto client = connect_with_isn(port, published, std::chrono::milliseconds(4000));
    EXPECT_EQ(client.outcome, ConnectOutcome::established);
    EXPECT_EQ(testing::counter_packets("loss", "syns"), 2u) << "the SYN went twice";
    EXPECT_EQ(connect_with_isn(port, published).outcome, ConnectOutcome::refused);
}

}  // namespace
}  // namespace halvoran
