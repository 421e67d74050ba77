/*
 * Sends a descriptor over a Unix socket pair with send_fd, takes it out at the other end and uses
 * it, then checks the error text for a channel that can't carry one.
 */
#include "client/fd_pass.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/tcp.h"

namespace halvoran::knock {
namespace {

using halvoran::testing::receive_fd;

TEST(FdPassTest, TheReceiverGetsAWorkingDescriptor) {
    int channel[2], pipe_fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);

    const auto sent = send_fd(channel[0], pipe_fds[1]);
    ASSERT_TRUE(sent) << sent.error();
    const int received = receive_fd(channel[1]);
    ASSERT_GE(received, 0);
    // Both ends are in one process, so the passed descriptor must get a new number for the same
    // pipe.
    EXPECT_NE(received, pipe_fds[1]);
    ASSERT_EQ(write(received, "via the passed descriptor", 25), 25);
    // Zeroed and longer than the 25 bytes, so the text ends in a NUL for the string comparison.
    char buffer[32]{};
    EXPECT_EQ(read(pipe_fds[0], buffer, sizeof buffer), 25);
    EXPECT_STREQ(buffer, "via the passed descriptor");

    for (int fd : {channel[0], channel[1], pipe_fds[0], pipe_fds[1], received}) close(fd);
}

TEST(FdPassTest, AChannelThatIsNoSocketIsAnError) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    // A pipe is no socket, so sending fails with ENOTSOCK, 88 on Linux.
    const auto sent = send_fd(pipe_fds[1], pipe_fds[0]);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "sending the socket: Socket operation on non-socket (os error 88)");
    for (int fd : pipe_fds) close(fd);
}

}  // namespace
}  // namespace halvoran::knock
