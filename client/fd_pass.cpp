/*
 * Builds one message with a single control record holding the descriptor, and sends it.
 */
#include "client/fd_pass.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/os_error.h"

namespace halvoran::knock {

Expected<void, std::string> send_fd(int channel, int fd) {
    char byte = 0;
    iovec data{&byte, 1};
    // CMSG_FIRSTHDR hands out a cmsghdr inside this buffer, so the plain char array needs that
    // type's alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts for the buffer.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);

    ssize_t sent;
    do {
        // A peer that has gone yields EPIPE here instead of a SIGPIPE that would end the process.
        sent = sendmsg(channel, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return "sending the socket: " + describe_os_error(errno);
    return {};
}

}  // namespace halvoran::knock
