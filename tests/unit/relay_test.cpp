#include "client/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/byte_streams.h"

namespace halvoran::knock {
namespace {

// The relay between standard input and output as pipes and a connection as a socket pair
// whose other end plays the server.
class RelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(pipe2(in_, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out_, O_CLOEXEC), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, connection_), 0);
    }
    void TearDown() override {
        // The relay closed out_[1] itself when the connection's data ended.
        for (int fd : {in_[0], in_[1], out_[0], connection_[0], connection_[1]}) close(fd);
    }

    std::future<Expected<void, std::string>> start() {
        return std::async(std::launch::async, [this] { return relay(in_[0], out_[1], client()); });
    }
    void end_input() { close(std::exchange(in_[1], -1)); }
    int client() const { return connection_[0]; }
    int server() const { return connection_[1]; }

    int in_[2]{-1, -1};
    int out_[2]{-1, -1};
    int connection_[2]{-1, -1};
};

TEST_F(RelayTest, InputEndsFirstThenTheServerAnswers) {
    auto relayed = start();
    write_all(in_[1], "request");
    end_input();
    // The server sees the end of the request only if the relay half-closed the connection.
    EXPECT_EQ(read_to_end(server()), "request");
    write_all(server(), "response");
    shutdown(server(), SHUT_WR);
    EXPECT_EQ(read_to_end(out_[0]), "response");
    const auto result = relayed.get();
    EXPECT_TRUE(result) << result.error();
}

TEST_F(RelayTest, ServerEndsFirstAndInputStillFlows) {
    auto relayed = start();
    write_all(server(), "greeting");
    shutdown(server(), SHUT_WR);
    EXPECT_EQ(read_to_end(out_[0]), "greeting");
    write_all(in_[1], "late request");
    end_input();
    EXPECT_EQ(read_to_end(server()), "late request");
    const auto result = relayed.get();
    EXPECT_TRUE(result) << result.error();
}

TEST_F(RelayTest, MegabytesBothWaysAtOnceArriveIntact) {
    const std::string up = pattern(3 << 20, 'u');
    const std::string down = pattern(3 << 20, 'd');
    auto relayed = start();
    auto upload = std::async(std::launch::async, [&] {
        write_all(in_[1], up);
        end_input();
    });
    auto download = std::async(std::launch::async, [&] {
        write_all(server(), down);
        shutdown(server(), SHUT_WR);
    });
    auto received = std::async(std::launch::async, [&] { return read_to_end(out_[0]); });
    EXPECT_TRUE(read_to_end(server()) == up);
    EXPECT_TRUE(received.get() == down);
    upload.get();
    download.get();
    EXPECT_TRUE(relayed.get());
}

TEST_F(RelayTest, AVanishedReaderOfTheOutputIsAnError) {
    auto relayed = start();
    close(std::exchange(out_[0], -1));
    write_all(server(), "nobody reads this");
    const auto result = relayed.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "relaying the connection to standard output: Broken pipe (os error 32)");
    close(out_[1]);  // the relay gave up before it ended the output
}

// As in inetd style use, or a test that holds one end: standard input and output are one
// socket, so ending the output must not end the input.
TEST(RelaySocketStdioTest, OutputEndsWithoutEndingInput) {
    int stdio[2], connection[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stdio), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, connection), 0);
    auto relayed =
        std::async(std::launch::async, [&] { return relay(stdio[0], stdio[0], connection[0]); });
    write_all(connection[1], "greeting");
    shutdown(connection[1], SHUT_WR);
    EXPECT_EQ(read_to_end(stdio[1]), "greeting");
    write_all(stdio[1], "reply");
    shutdown(stdio[1], SHUT_WR);
    EXPECT_EQ(read_to_end(connection[1]), "reply");
    EXPECT_TRUE(relayed.get());
    for (int fd : {stdio[0], stdio[1], connection[0], connection[1]}) close(fd);
}

}  // namespace
}  // namespace halvoran::knock
