// What the kernel does with the rules: real TCP connections on loopback whose SYN carries a
// sequence number of the test's choosing.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/nftables/sets.h"
#include "daemon/nftables/table.h"
#include "tests/support/isn_connect.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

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

// Protects `p` with default element timeout `timeout`, opened by `live`.
void protect(std::uint16_t p, std::uint64_t timeout, std::vector<std::uint32_t> live,
             Policy policy = Policy::Reject) {
    WantedTable wanted{{{p, policy, timeout, 8, {}}}, {}, {}};
    for (const std::uint32_t seq : live) wanted.open[0].live.push_back({seq, timeout});
    NftContext nft;
    const auto applied = apply_table(nft, wanted);
    ASSERT_TRUE(applied) << applied.error().text();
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
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(connect_with_isn(port, published).outcome, ConnectOutcome::refused);
    EXPECT_EQ(pass(client.socket, server, "ping"), "ping");
    EXPECT_EQ(pass(server, client.socket, "pong"), "pong");
}

// Reject answers at once (nft's plain reject sends ICMP port unreachable, which connect
// reports as refused); drop leaves the client waiting.
TEST_F(IsnFilterTest, RejectAnswersWhileDropStaysSilent) {
    const struct {
        std::uint16_t port;
        Policy policy;
        ConnectOutcome outcome;
    } cases[] = {{2222, Policy::Reject, ConnectOutcome::refused},
                 {2223, Policy::Drop, ConnectOutcome::no_answer}};
    for (const auto& c : cases) {
        protect(c.port, 30, {}, c.policy);
        const Socket listener = listen_on_loopback(c.port);
        EXPECT_EQ(connect_with_isn(c.port, unpublished).outcome, c.outcome) << c.port;
    }
}

// Every application publishes the live numbers again; one used before must stay used, also
// when the sets are made anew because their timeout changed.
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
    const auto syns = testing::run({"nft", "list", "counter", "inet", "loss", "syns"});
    EXPECT_NE(syns.out.find("packets 2 "), std::string::npos) << "the SYN went twice\n" << syns.out;
    EXPECT_EQ(connect_with_isn(port, published).outcome, ConnectOutcome::refused);
}

}  // namespace
}  // namespace halvoran
