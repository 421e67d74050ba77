#include "client/knock_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>

#include "common/os_error.h"

namespace halvoran::knock {
namespace {

ConnectError failed(const char* what) {
    return {ConnectError::Kind::other, std::string(what) + ": " + describe_os_error(errno), errno};
}

// A reset or an ICMP port-unreachable (refused), or silence (timed out), answers the knock
// itself; other errors, such as no route to the host, say nothing about it.
ConnectError connect_failed() {
    const auto kind = errno == ECONNREFUSED ? ConnectError::Kind::refused
                      : errno == ETIMEDOUT  ? ConnectError::Kind::timed_out
                                            : ConnectError::Kind::other;
    return {kind, "connect: " + describe_os_error(errno), errno};
}

bool set_tcp(int fd, int option, int value) {
    return setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value) == 0;
}

// A port that no socket uses, TIME-WAIT ones included. Left to connect(), the kernel may
// reuse the 4-tuple of a connection in TIME-WAIT to the same server, and then it replaces the
// preset initial sequence number with one that follows on from the old connection's.
bool bind_fresh_port(int fd, int family) {
    sockaddr_storage any{};
    any.ss_family = static_cast<sa_family_t>(family);
    const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return bind(fd, reinterpret_cast<const sockaddr*>(&any), length) == 0;
}

// Repair mode lets the send queue's sequence number be set on a socket that is not connected
// yet; it is left again before connect(), so that the kernel sends a normal SYN with it.
Expected<void, ConnectError> preset_isn(int fd, std::uint32_t isn) {
    if (!set_tcp(fd, TCP_REPAIR, TCP_REPAIR_ON)) {
        if (errno == EPERM) {
            return ConnectError{ConnectError::Kind::needs_net_admin,
                                "TCP_REPAIR: " + describe_os_error(errno), errno};
        }
        return failed("TCP_REPAIR");
    }
    if (!set_tcp(fd, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE)) return failed("TCP_REPAIR_QUEUE");
    if (!set_tcp(fd, TCP_QUEUE_SEQ, static_cast<int>(isn))) return failed("TCP_QUEUE_SEQ");
    if (!set_tcp(fd, TCP_REPAIR, TCP_REPAIR_OFF)) return failed("leaving TCP_REPAIR");
    return {};
}

}  // namespace

Expected<Fd, ConnectError> knock_socket(const Address& to, std::uint32_t isn) {
    Fd socket_fd(socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!socket_fd) return failed("socket");
    // Bound before repair mode, which would let bind() take a port that is in use.
    if (!bind_fresh_port(socket_fd.get(), to.family())) return failed("bind");
    if (auto preset = preset_isn(socket_fd.get(), isn); !preset) return std::move(preset).error();
    return socket_fd;
}

Expected<Fd, ConnectError> connect_socket(Fd socket_fd, const Address& to,
                                          std::chrono::milliseconds timeout, int stop) {
    const int fd = socket_fd.get();
    if (connect(fd, to.get(), to.length) != 0) {
        if (errno != EINPROGRESS) return connect_failed();
        pollfd wait[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
        int ready;
        do {
            ready = poll(wait, 2, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return failed("poll");
        if (wait[1].revents != 0) return ConnectError{ConnectError::Kind::stopped, "stopped"};
        if (ready == 0) {
            errno = ETIMEDOUT;
            return connect_failed();
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return failed("SO_ERROR");
        if (error != 0) {
            errno = error;
            return connect_failed();
        }
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return failed("fcntl");
    return socket_fd;
}

Expected<Fd, ConnectError> connect_plain(const Address& to, std::chrono::milliseconds timeout) {
    Fd socket_fd(socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!socket_fd) return failed("socket");
    return connect_socket(std::move(socket_fd), to, timeout);
}

}  // namespace halvoran::knock
