// The NFLOG side of the audit records against the real kernel: a table of the test's own logs
// SYNs to a group, and the socket reads them as they were sent.
#include "daemon/audit/nflog_socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/isn_connect.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;
using testing::connect_with_isn;
using testing::ConnectOutcome;

constexpr std::uint16_t group = 7411;
constexpr std::uint16_t port = 2222;

// One logged SYN as the test keeps it: the views of a LoggedPacket end with the read.
struct Record {
    std::string prefix;
    LoggedSyn syn;
    std::optional<std::chrono::system_clock::time_point> time;
};

// Logs every SYN to `port` to `group`; nothing else is dropped or changed.
void log_syns() {
    const auto made = testing::run({"nft", "-f", "-"}, fmt::format(R"(
table inet audit_test {{
    chain input {{
        type filter hook input priority 0; policy accept;
        tcp dport {} tcp flags & (syn | ack) == syn log prefix "audit test {}" group {}
    }}
}}
)",
                                                                   port, port, group));
    ASSERT_EQ(made.status, 0) << made.err;
}

// Reads until `count` records have arrived, or nothing has for half a second: the kernel sends
// what it logs within 10 ms.
std::vector<Record> read_records(NflogSocket& nflog, std::size_t count,
                                 NflogSocket::Reading* total = nullptr) {
    std::vector<Record> records;
    NflogSocket::Reading sum;
    pollfd ready{nflog.fd(), POLLIN, 0};
    while (records.size() < count && poll(&ready, 1, 500) == 1) {
        const auto reading = nflog.read([&](const LoggedPacket& packet) {
            auto syn = parse_logged_syn(packet.family, packet.payload);
            ASSERT_TRUE(syn) << syn.error().reason;
            records.push_back({std::string(packet.prefix), *syn, packet.time});
        });
        EXPECT_EQ(reading.malformed, 0u) << reading.malformed_reason;
        sum.packets += reading.packets;
        sum.lost += reading.lost;
    }
    if (total) *total = sum;
    return records;
}

class NflogSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HALVORAN_REQUIRE_NETNS();
        log_syns();
    }
};

TEST_F(NflogSocketTest, ReadsIpv4AndIpv6SynsAsSent) {
    auto nflog = NflogSocket::open(group);
    ASSERT_TRUE(nflog) << nflog.error().text();
    const struct {
        int family;
        std::uint32_t isn;
        const char* source;
    } cases[] = {{AF_INET, 0x9E3779B9, "127.0.0.1"}, {AF_INET6, 0x7F4A7C15, "::1"}};
    for (const auto& c : cases) {
        const auto before = std::chrono::system_clock::now();
        // Nobody listens: the SYN is logged and answered with a reset.
        const auto sent = connect_with_isn(port, c.isn, 1500ms, c.family);
        ASSERT_EQ(sent.outcome, ConnectOutcome::refused);
        const auto records = read_records(*nflog, 1);
        ASSERT_EQ(records.size(), 1u) << c.source;
        const auto& record = records[0];
        EXPECT_EQ(record.prefix, "audit test 2222");
        EXPECT_EQ(record.syn.family, c.family);
        EXPECT_EQ(record.syn.source, c.source);
        EXPECT_EQ(record.syn.source_port, sent.source_port);
        EXPECT_EQ(record.syn.destination_port, port);
        EXPECT_EQ(record.syn.sequence, c.isn);
        EXPECT_EQ(record.syn.flags, 0x02) << "SYN alone";
        ASSERT_TRUE(record.time);
        EXPECT_GE(*record.time, before - 1s);
        EXPECT_LE(*record.time, std::chrono::system_clock::now() + 1s);
    }
}

// The kernel keeps an IPv6 SYN's hop-by-hop and destination options in what it logs.
TEST_F(NflogSocketTest, WalksTheKernelsIpv6ExtensionHeaders) {
    auto nflog = NflogSocket::open(group);
    ASSERT_TRUE(nflog) << nflog.error().text();
    const testing::Socket client(socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_GE(client.get(), 0);
    // Each header: next header and length (filled in by the kernel), then a PadN option.
    const std::uint8_t options[8] = {0, 0, 1, 4, 0, 0, 0, 0};
    for (const int header : {IPV6_HOPOPTS, IPV6_DSTOPTS}) {
        ASSERT_EQ(setsockopt(client.get(), IPPROTO_IPV6, header, options, sizeof options), 0);
    }
    sockaddr_in6 server{};
    server.sin6_family = AF_INET6;
    server.sin6_port = htons(port);
    server.sin6_addr = in6addr_loopback;
    connect(client.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server);

    std::vector<std::vector<std::uint8_t>> payloads;
    pollfd ready{nflog->fd(), POLLIN, 0};
    while (payloads.empty() && poll(&ready, 1, 500) == 1) {
        nflog->read([&](const LoggedPacket& packet) {
            payloads.emplace_back(packet.payload.begin(), packet.payload.end());
        });
    }
    ASSERT_EQ(payloads.size(), 1u);
    ASSERT_GT(payloads[0].size(), 40u);
    EXPECT_EQ(payloads[0][6], IPPROTO_HOPOPTS) << "the SYN carries its options";
    const auto syn = parse_logged_syn(AF_INET6, payloads[0]);
    ASSERT_TRUE(syn) << syn.error().reason;
    EXPECT_EQ(syn->source, "::1");
    EXPECT_EQ(syn->destination_port, port);
}

// The kernel refuses a group that another socket holds with EPERM, and frees it when that
// socket closes.
TEST_F(NflogSocketTest, HeldGroupIsAClearErrorUntilItsHolderCloses) {
    std::optional<NflogSocket> holder;
    {
        auto first = NflogSocket::open(group);
        ASSERT_TRUE(first) << first.error().text();
        holder.emplace(std::move(*first));
    }
    const auto second = NflogSocket::open(group);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(),
              "Unable to take nflog group 7411, which another process holds (choose another with "
              "the top-level setting nflog_group): Operation not permitted (os error 1)");
    EXPECT_TRUE(NflogSocket::open(group + 1)) << "another group is free";

    holder.reset();
    EXPECT_TRUE(NflogSocket::open(group)) << "the kernel freed the group";
}

// More records than the receive buffer holds: the kernel drops some, and their numbers tell
// exactly how many. Reading goes on.
TEST_F(NflogSocketTest, OverrunBecomesAnExactCountOfLostRecords) {
    auto nflog = NflogSocket::open(group);
    ASSERT_TRUE(nflog) << nflog.error().text();
    // The smallest buffer the kernel allows holds a batch or two.
    const int small = 1;
    ASSERT_EQ(setsockopt(nflog->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

    constexpr int flood = 300;
    for (int i = 0; i < flood; ++i) {
        ASSERT_EQ(connect_with_isn(port, 1000 + i).outcome, ConnectOutcome::refused);
    }
    NflogSocket::Reading during;
    const auto records = read_records(*nflog, flood, &during);
    EXPECT_GT(during.packets, 0u);
    EXPECT_EQ(during.packets, records.size());

    // Losses after the last record read show once the next one arrives.
    const auto last = connect_with_isn(port, 0xC0FFEE);
    ASSERT_EQ(last.outcome, ConnectOutcome::refused);
    NflogSocket::Reading after;
    const auto final = read_records(*nflog, 1, &after);
    ASSERT_EQ(final.size(), 1u);
    EXPECT_EQ(final[0].syn.sequence, 0xC0FFEEu);

    EXPECT_GT(during.lost + after.lost, 0u);
    EXPECT_EQ(during.packets + during.lost + after.packets + after.lost, flood + 1u);
}

}  // namespace
}  // namespace halvoran
