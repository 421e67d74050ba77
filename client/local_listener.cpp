/*
 * Opens the listening stream socket that a ListenAddress describes, a Unix one when its path is
 * set and a TCP one otherwise. LocalListener::open runs one of two helpers, each giving a
 * descriptor or a finished error sentence, and builds the object only from a descriptor that
 * already listens. From then on a non-empty path_ marks a socket file that the object owns and
 * removes at its end.
 */
#include "client/local_listener.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/os_error.h"

namespace halvoran::knock {
namespace {

std::string failed(const std::string& name) {
    return "cannot listen on " + name + ": " + describe_os_error(errno);
}

Expected<Fd, std::string> listen_on_path(const std::string& path) {
    Fd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd) return failed(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Relies on set_listen, which refuses a path that would fill sun_path; the zeroed address then
    // supplies the terminating null.
    std::memcpy(address.sun_path, path.data(), path.size());
    // The socket file is made with the umask's mode: for the owner alone from the start, so
    // that nobody else connects before a chmod could act.
    const mode_t umask_before = umask(0177);
    const bool bound =
        bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Keeps bind's errno for failed() across the call that restores the umask.
    const int error = errno;
    umask(umask_before);
    errno = error;
    if (!bound) return failed(path);
    if (listen(socket_fd.get(), SOMAXCONN) != 0) {
        // Worded before unlink(), which may overwrite errno. No LocalListener owns the file yet,
        // so it is removed here.
        const std::string why = failed(path);
        unlink(path.c_str());
        return why;
    }
    return socket_fd;
}

Expected<Fd, std::string> listen_on_port(const std::string& address, std::uint16_t port,
                                         const std::string& name) {
    sockaddr_storage storage{};
    socklen_t length;
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        length = sizeof v4;
    } else {
        // set_listen lets only IPv4 or IPv6 text through, so what the first inet_pton refused is
        // IPv6.
        inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        length = sizeof v6;
    }
    Fd socket_fd(socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd) return failed(name);
    // A forwarder started again at once finds its port free, its old connections in TIME-WAIT
    // notwithstanding.
    const int on = 1;
    setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
        listen(socket_fd.get(), SOMAXCONN) != 0) {
        return failed(name);
    }
    return socket_fd;
}

}  // namespace

Expected<LocalListener, std::string> LocalListener::open(const ListenAddress& where) {
    if (!where.path.empty()) {
        auto socket_fd = listen_on_path(where.path);
        if (!socket_fd) return std::move(socket_fd).error();
        return LocalListener(std::move(*socket_fd), where.path, where.path);
    }
    const std::string name = where.address + " port " + std::to_string(where.port);
    auto socket_fd = listen_on_port(where.address, where.port, name);
    if (!socket_fd) return std::move(socket_fd).error();
    // The empty path tells the destructor that there is no file to remove.
    return LocalListener(std::move(*socket_fd), "", name);
}

LocalListener::LocalListener(Fd socket, std::string path, std::string name)
    : socket_(std::move(socket)), path_(std::move(path)), name_(std::move(name)) {}

// A moved-from string need not be empty, so path_ is emptied explicitly: otherwise the source's
// destructor would remove the file of the live listener.
LocalListener::LocalListener(LocalListener&& other) noexcept
    : socket_(std::move(other.socket_)),
      path_(std::exchange(other.path_, "")),
      name_(std::move(other.name_)) {}

LocalListener::~LocalListener() {
    if (!path_.empty()) unlink(path_.c_str());
}

}  // namespace halvoran::knock
