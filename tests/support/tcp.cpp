/*
 * Blocking socket helpers and a small server that hands connections to a handler one after
 * another. The constructor binds and listens before it starts the thread, so clients can connect
 * as soon as it returns. The thread and the destructor share the current connection and the
 * stopping flag under a mutex, which lets the destructor wake a handler blocked on its socket and
 * then join the thread.
 */
#include "tests/support/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/wait.h"

namespace halvoran::testing {

std::string read_to_end(int fd) {
    std::string data;
    char buffer[65536];
    while (true) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) return data;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("read");
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // kills the test; a short send continues from `done`.
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("send");
        }
        done += static_cast<std::size_t>(n);
    }
}

int receive_fd(int channel) {
    char byte;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Exactly the one accompanying byte must arrive; 0 means that the channel ended. The received
    // descriptor is close-on-exec from the start.
    if (recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    // Copied bytewise, since CMSG_DATA need not be aligned for an int.
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

Listener::Listener(const std::string& address, std::uint16_t port, Handler handler) {
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    // Numeric IPv6 addresses contain a colon and IPv4 ones never do.
    const bool ipv6 = address.find(':') != std::string::npos;
    if (ipv6) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) {
            throw std::runtime_error("bad address " + address);
        }
    } else {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) != 1) {
            throw std::runtime_error("bad address " + address);
        }
    }
    // Close-on-exec, so that programs the test starts hold no copy of it.
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a test bind a port again while old connections on it linger in TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool bound = ipv6 ? bind(fd_, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0
                            : bind(fd_, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0;
    if (fd_ < 0 || !bound || listen(fd_, 64) != 0) {
        if (fd_ >= 0) close(fd_);
        throw std::runtime_error("cannot listen on " + address);
    }
    // Started last: a throw above leaves no thread behind, and `fd_` is ready before serve() reads
    // it.
    thread_ = std::thread([this, handler = std::move(handler)] { serve(handler); });
}

Listener::~Listener() {
    // Wakes the blocked accept(), which then fails.
    shutdown(fd_, SHUT_RDWR);
    {
        // Under the lock, either serve() has stored its connection and it is shut down here, or
        // serve() sees `stopping_` and drops the connection before the handler runs.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        if (current_ >= 0) shutdown(current_, SHUT_RDWR);
    }
    thread_.join();
    close(fd_);
}

int Listener::accepted_within(int count, std::chrono::milliseconds timeout) const {
    // The result is ignored because the caller gets the count reached either way.
    eventually([&] { return accepted_ >= count; }, timeout);
    return accepted_;
}

void Listener::serve(Handler handler) {
    while (true) {
        const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // These errors concern one call or one client; any other, such as the one after
            // shutdown, ends the thread.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ++accepted_;
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                close(connection);
                return;
            }
            current_ = connection;
        }
        try {
            handler(connection);
        } catch (const std::exception&) {
            // The test sees what the handler did not deliver.
        }
        // Clearing and closing under one lock keeps the destructor from shutting down a descriptor
        // number that has already been reused.
        const std::lock_guard lock(mutex_);
        current_ = -1;
        close(connection);
    }
}

}  // namespace halvoran::testing
