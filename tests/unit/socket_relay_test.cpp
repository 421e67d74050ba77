/*
 * Runs relay_sockets on a thread of its own between two socket pairs, while the test plays the
 * client and the server at the far ends. Each test starts the relay, then writes, shuts down or
 * closes far ends or signals the eventfd, and takes the relay's result from the future last. The
 * fixture owns the five descriptors and makes them afresh for each test.
 */
#include "client/socket_relay.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/byte_streams.h"

namespace halvoran::knock {
namespace {

// The local connection and the server's as socket pairs: the test holds the far ends, the
// relay the near ones.
class SocketRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A write to a socket whose peer is gone then fails with EPIPE instead of ending the test
        // process.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local_), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, remote_), 0);
        stop_ = eventfd(0, EFD_CLOEXEC);
    }
    void TearDown() override {
        for (int fd : {local_[0], local_[1], remote_[0], remote_[1], stop_}) close(fd);
    }

    std::future<Expected<void, std::string>> start() {
        return std::async(std::launch::async,
                          [this] { return relay_sockets(local_[0], remote_[0], stop_); });
    }
    int client() const { return local_[1]; }
    int server() const { return remote_[1]; }

    int local_[2]{-1, -1};
    int remote_[2]{-1, -1};
    int stop_ = -1;
};

TEST_F(SocketRelayTest, MegabytesBothWaysAtOnceArriveIntact) {
    // 5 MiB each way is far more than the sockets buffer by default, so the transfer ends only if
    // the relay keeps both directions moving.
    const std::string up = pattern(5 << 20, 'u');
    const std::string down = pattern(5 << 20, 'd');
    auto relayed = start();
    auto upload = std::async(std::launch::async, [&] {
        write_all(client(), up);
        shutdown(client(), SHUT_WR);
    });
    auto download = std::async(std::launch::async, [&] {
        write_all(server(), down);
        shutdown(server(), SHUT_WR);
    });
    auto received = std::async(std::launch::async, [&] { return read_to_end(client()); });
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes.
    EXPECT_TRUE(read_to_end(server()) == up);
    EXPECT_TRUE(received.get() == down);
    upload.get();
    download.get();
    const auto result = relayed.get();
    EXPECT_TRUE(result) << result.error();
}

// Each side's end reaches the other as the end of its data, while the other direction goes on,
// whichever side ends first.
TEST_F(SocketRelayTest, EachDirectionEndsOnItsOwn) {
    for (const bool client_first : {true, false}) {
        SCOPED_TRACE(client_first ? "the client ends first" : "the server ends first");
        if (!client_first) {
            // The first round shut both pairs down, so the second needs new ones.
            TearDown();
            SetUp();
        }
        const int first = client_first ? client() : server();
        const int second = client_first ? server() : client();
        auto relayed = start();
        write_all(first, "request");
        shutdown(first, SHUT_WR);
        EXPECT_EQ(read_to_end(second), "request");
        write_all(second, "late response");
        shutdown(second, SHUT_WR);
        EXPECT_EQ(read_to_end(first), "late response");
        const auto result = relayed.get();
        EXPECT_TRUE(result) << result.error();
    }
}

TEST_F(SocketRelayTest, TheStopDescriptorEndsIt) {
    auto relayed = start();
    write_all(client(), "in flight");
    const std::uint64_t one = 1;
    // An eventfd takes its count as an 8-byte integer. Both connections are still open here, so it
    // is this write that ends the relay, and a stop counts as success.
    ASSERT_EQ(write(stop_, &one, sizeof one), 8);
    ASSERT_EQ(relayed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(relayed.get());
}

TEST_F(SocketRelayTest, AServerThatGoesAwayIsAnErrorThatNamesTheDirection) {
    auto relayed = start();
    // The -1 left behind keeps TearDown from closing the same number again, which by then could
    // belong to another descriptor.
    close(std::exchange(remote_[1], -1));
    write_all(client(), "for nobody");
    const auto result = relayed.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(
        result.error().starts_with("relaying from the local connection to the server: splice: "))
        << result.error();
}

}  // namespace
}  // namespace halvoran::knock
