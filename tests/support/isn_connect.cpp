/*
 * Opens TCP listeners and makes client connections whose SYN carries a given sequence number, set
 * through the kernel's repair mode. Both connect functions turn their arguments into socket
 * addresses and hand them to connect_between, which binds, sets the number, connects without
 * blocking and sorts the result into one of three outcomes. A refusal or silence is returned as a
 * result, while other failed system calls throw with errno's text.
 */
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
#include <utility>

namespace halvoran::testing {
namespace {

// Reads errno, so it has to be called before anything else can change it.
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

// The loopback address of `family` with `port`, and its size.
std::pair<sockaddr_storage, socklen_t> loopback(int family, std::uint16_t port) {
    // sockaddr_storage is large and aligned enough for either family. The size returned with it is
    // that of the address actually stored, which bind and connect expect.
    sockaddr_storage storage{};
    if (family == AF_INET6) {
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        return {storage, sizeof address};
    }
    reinterpret_cast<sockaddr_in&>(storage) = loopback(port);
    return {storage, sizeof(sockaddr_in)};
}

void set_int_option(int fd, int level, int name, int value, const char* what) {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0) fail(what);
}

void set_blocking(int fd, bool blocking) {
    // The current flags are read first so that just O_NONBLOCK changes and the others stay.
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
    // Reached by a value outside the enumeration, for which nothing is printed.
    return out;
}

Socket listen_on_loopback(std::uint16_t port) {
    Socket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) fail("socket");
    // Has to come before bind: it lets a test listen again on a port where connections of an
    // earlier listener are still in TIME-WAIT.
    set_int_option(listener.get(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
    const sockaddr_in address = loopback(port);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("bind");
    }
    // The kernel completes handshakes up to the backlog by itself, so a client can be established
    // without anyone calling accept.
    if (listen(listener.get(), 16) != 0) fail("listen");
    return listener;
}

namespace {

// `text` with `port`, and its size.
std::pair<sockaddr_storage, socklen_t> address_of(const std::string& text, std::uint16_t port) {
    sockaddr_storage storage{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    // inet_pton returns 1 just for a valid numeric address of the family asked for, so text that
    // fails as IPv6 is tried as IPv4. Host names are not looked up and end in the exception.
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        return {storage, sizeof(sockaddr_in6)};
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) != 1) {
        throw std::invalid_argument("not a numeric address: " + text);
    }
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return {storage, sizeof(sockaddr_in)};
}

// Connects from `bound` (port 0: any) to `server` with a SYN that carries `isn`.
Connection connect_between(std::pair<sockaddr_storage, socklen_t> bound,
                           std::pair<sockaddr_storage, socklen_t> server, std::uint32_t isn,
                           std::chrono::milliseconds wait) {
    if (isn == 0) throw std::invalid_argument("ISN 0 lets the kernel choose the number");
    Socket client(socket(bound.first.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0) fail("socket");
    const int fd = client.get();
    auto& [address, size] = bound;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) fail("bind");
    // Overwrites the bound address with the one in use, so that port 0 becomes the port the kernel
    // picked.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) fail("getsockname");
    // Both address forms keep the port at the same place.
    const std::uint16_t source_port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    // In repair mode the send queue's sequence number can be set; connect then keeps it for
    // the SYN instead of choosing one.
    set_int_option(fd, IPPROTO_TCP, TCP_REPAIR, TCP_REPAIR_ON, "TCP_REPAIR on");
    set_int_option(fd, IPPROTO_TCP, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE, "TCP_REPAIR_QUEUE");
    // The option takes an int, and the cast keeps all 32 bits: 3000000000 is passed as
    // -1294967296, and the kernel reads it back as the same sequence number.
    set_int_option(fd, IPPROTO_TCP, TCP_QUEUE_SEQ, static_cast<int>(isn), "TCP_QUEUE_SEQ");
    // Repair mode must be off before connect: a socket still in it would count as connected
    // without sending a SYN.
    set_int_option(fd, IPPROTO_TCP, TCP_REPAIR, TCP_REPAIR_OFF, "TCP_REPAIR off");

    // Without blocking, the poll below bounds the wait; a blocking connect would go on for as long
    // as the kernel repeats the SYN.
    set_blocking(fd, false);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server.first), server.second) != 0 &&
        errno != EINPROGRESS) {
        // A refusal can arrive before connect returns, so it is handled here as well as after the
        // poll.
        if (errno == ECONNREFUSED) return {ConnectOutcome::refused, Socket(), source_port};
        fail("connect");
    }
    pollfd ready{fd, POLLOUT, 0};
    const int polled = poll(&ready, 1, static_cast<int>(wait.count()));
    if (polled < 0) fail("poll");
    // Leaving the function closes `client`, which also ends the kernel's attempt to connect.
    if (polled == 0) return {ConnectOutcome::no_answer, Socket(), source_port};

    // poll reports a failed attempt as ready too, so SO_ERROR has to tell whether the handshake
    // succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) fail("SO_ERROR");
    if (error == ECONNREFUSED) return {ConnectOutcome::refused, Socket(), source_port};
    if (error != 0) {
        // SO_ERROR hands the error over as a value, while fail takes it from errno.
        errno = error;
        fail("connect");
    }
    set_blocking(fd, true);
    return {ConnectOutcome::established, std::move(client), source_port};
}

}  // namespace

Connection connect_from(const std::string& source, const std::string& destination,
                        std::uint16_t port, std::uint32_t isn, std::chrono::milliseconds wait) {
    // Source port 0 has the kernel choose a free one, which is reported in the Connection.
    return connect_between(address_of(source, 0), address_of(destination, port), isn, wait);
}

Socket listen_everywhere(std::uint16_t port) {
    Socket listener(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) fail("socket");
    set_int_option(listener.get(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
    // With this off, the one IPv6 socket bound to "::" also takes IPv4 connections. It has to be
    // set before bind.
    set_int_option(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY");
    const auto [address, size] = address_of("::", port);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) fail("bind");
    if (listen(listener.get(), 64) != 0) fail("listen");
    return listener;
}

Connection connect_with_isn(std::uint16_t port, std::uint32_t isn, std::chrono::milliseconds wait,
                            int family) {
    return connect_between(loopback(family, 0), loopback(family, port), isn, wait);
}

}  // namespace halvoran::testing
