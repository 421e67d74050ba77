#include "daemon/main/instance_guard.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace halvoran {
namespace {

// The leading NUL makes the name abstract: it belongs to the network namespace.
constexpr std::string_view name = "halvoran-nftables";

struct Address {
    sockaddr_un address{};
    socklen_t length = 0;
};

Address guard_address() {
    Address a;
    a.address.sun_family = AF_UNIX;
    std::memcpy(a.address.sun_path + 1, name.data(), name.size());
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

Error failed(const char* call) {
    return Error(Error::System{
        fmt::format("make sure that no other daemon protects this network namespace ({})", call),
        OsError{errno}});
}

// Who listens on the name: a daemon answers within a second, when its loop lets it in.
std::optional<ucred> holder(const Address& address) {
    const Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval wait{2, 0};
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (!probe || setsockopt(probe.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait)) != 0 ||
        connect(probe.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) !=
            0 ||
        getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return std::nullopt;
    }
    return peer;
}

}  // namespace

Result<InstanceGuard> InstanceGuard::acquire() {
    const Address address = guard_address();
    Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) return failed("socket");
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) ==
        0) {
        if (listen(listener.get(), 16) != 0) return failed("listen");
        return InstanceGuard(std::move(listener), std::nullopt);
    }
    if (errno != EADDRINUSE) return failed("bind");

    const auto peer = holder(address);
    if (peer && (peer->uid == 0 || peer->uid == getuid())) {
        return Error(Error::AlreadyRunning{peer->pid});
    }
    // A name that nobody of ours answers on is a squatter's, not a daemon's.
    if (!peer) return InstanceGuard(Fd(), Squatter{});
    return InstanceGuard(Fd(), Squatter{peer->pid, peer->uid});
}

void InstanceGuard::answer_waiting() const {
    if (!listener_) return;
    while (true) {
        const int connection = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR) continue;
            return;
        }
        close(connection);  // the caller has read the credentials when its connect returned
    }
}

}  // namespace halvoran
