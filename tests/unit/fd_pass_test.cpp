#include "client/fd_pass.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace halvoran::knock {
namespace {

// What ssh does with ProxyUseFdpass: one byte of data, one descriptor beside it.
int receive_fd(int channel) {
    char byte;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(channel, &message, 0) != 1) return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

TEST(FdPassTest, TheReceiverGetsAWorkingDescriptor) {
    int channel[2], pipe_fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);

    const auto sent = send_fd(channel[0], pipe_fds[1]);
    ASSERT_TRUE(sent) << sent.error();
    const int received = receive_fd(channel[1]);
    ASSERT_GE(received, 0);
    EXPECT_NE(received, pipe_fds[1]);
    ASSERT_EQ(write(received, "via the passed descriptor", 25), 25);
    char buffer[32]{};
    EXPECT_EQ(read(pipe_fds[0], buffer, sizeof buffer), 25);
    EXPECT_STREQ(buffer, "via the passed descriptor");

    for (int fd : {channel[0], channel[1], pipe_fds[0], pipe_fds[1], received}) close(fd);
}

TEST(FdPassTest, AChannelThatIsNoSocketIsAnError) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    const auto sent = send_fd(pipe_fds[1], pipe_fds[0]);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "sending the socket: Socket operation on non-socket (os error 88)");
    for (int fd : pipe_fds) close(fd);
}

}  // namespace
}  // namespace halvoran::knock
