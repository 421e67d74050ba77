#include "tests/support/isn_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace halvoran::testing {
namespace {

[[noreturn]] void fail(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void set_int_option(int fd, int level, int name, int value, const char* what) {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0) fail(what);
}

void set_blocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) fail("fcntl(F_GETFL)");
    if (fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0) {
        fail("fcntl(F_SETFL)");
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, ConnectOutcome outcome) {
    switch (outcome) {
        case ConnectOutcome::established:
            return out << "established";
        case ConnectOutcome::refused:
            return out << "refused";
        case ConnectOutcome::no_answer:
            return out << "no_answer";
    }
    return out;
}

Socket listen_on_loopback(std::uint16_t port) {
    Socket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) fail("socket");
    set_int_option(listener.get(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
    const sockaddr_in address = loopback(port);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("bind");
    }
    if (listen(listener.get(), 16) != 0) fail("listen");
    return listener;
}

Connection connect_with_isn(std::uint16_t port, std::uint32_t isn, std::chrono::milliseconds wait) {
    if (isn == 0) throw std::invalid_argument("ISN 0 lets the kernel choose the number");
    Socket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0) fail("socket");
    const int fd = client.get();

    const sockaddr_in any_port = loopback(0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port) != 0) {
        fail("bind");
    }
    // In repair mode the send queue's sequence number can be set; connect then keeps it for
    // the SYN instead of choosing one.
    set_int_option(fd, IPPROTO_TCP, TCP_REPAIR, TCP_REPAIR_ON, "TCP_REPAIR on");
    set_int_option(fd, IPPROTO_TCP, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE, "TCP_REPAIR_QUEUE");
    set_int_option(fd, IPPROTO_TCP, TCP_QUEUE_SEQ, static_cast<int>(isn), "TCP_QUEUE_SEQ");
    set_int_option(fd, IPPROTO_TCP, TCP_REPAIR, TCP_REPAIR_OFF, "TCP_REPAIR off");

    set_blocking(fd, false);
    const sockaddr_in server = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
        errno != EINPROGRESS) {
        if (errno == ECONNREFUSED) return {ConnectOutcome::refused, Socket()};
        fail("connect");
    }
    pollfd ready{fd, POLLOUT, 0};
    const int polled = poll(&ready, 1, static_cast<int>(wait.count()));
    if (polled < 0) fail("poll");
    if (polled == 0) return {ConnectOutcome::no_answer, Socket()};

    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) fail("SO_ERROR");
    if (error == ECONNREFUSED) return {ConnectOutcome::refused, Socket()};
    if (error != 0) {
        errno = error;
        fail("connect");
    }
    set_blocking(fd, true);
    return {ConnectOutcome::established, std::move(client)};
}

}  // namespace halvoran::testing
