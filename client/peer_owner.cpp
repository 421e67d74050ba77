#include "client/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/fd.h"
#include "common/os_error.h"

namespace halvoran::knock {
namespace {

constexpr const char* no_local_peer = "no process of this host holds the other end";

std::string failed(const char* what) { return std::string(what) + ": " + describe_os_error(errno); }

// The socket diagnostics request for one TCP socket by its addresses and ports.
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// An IPv4 connection that an IPv6 socket holds shows its addresses as ::ffff:a.b.c.d, while the
// socket at the other end may be an IPv4 one; the kernel finds either by the IPv4 addresses, so
// the ends are compared in that form.
bool mapped_ipv4(const __be32 (&address)[4]) {
    return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff);
}

// inet_diag's ends of one socket, with IPv4-mapped IPv6 addresses as the IPv4 ones.
struct Ends {
    __u8 family;
    __be16 sport;
    __be16 dport;
    __be32 src[4];
    __be32 dst[4];
    bool operator==(const Ends&) const = default;
};

Ends canonical(__u8 family, const inet_diag_sockid& id) {
    Ends ends{family, id.idiag_sport, id.idiag_dport, {}, {}};
    std::memcpy(ends.src, id.idiag_src, sizeof ends.src);
    std::memcpy(ends.dst, id.idiag_dst, sizeof ends.dst);
    if (family == AF_INET6 && mapped_ipv4(ends.src) && mapped_ipv4(ends.dst)) {
        ends = {AF_INET, ends.sport, ends.dport, {ends.src[3]}, {ends.dst[3]}};
    }
    return ends;
}

// The address and port of `address` (IPv4 or IPv6) in inet_diag's form.
void copy_endpoint(const sockaddr_storage& address, __be16& port, __be32 (&into)[4]) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        port = v4.sin_port;
        std::memcpy(into, &v4.sin_addr, sizeof v4.sin_addr);
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = v6.sin6_port;
        std::memcpy(into, &v6.sin6_addr, sizeof v6.sin6_addr);
    }
}

// The owner of the TCP socket whose own end is `source` and whose peer is `destination`.
Expected<uid_t, std::string> tcp_owner(const sockaddr_storage& source,
                                       const sockaddr_storage& destination) {
    const Fd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return failed("socket diagnostics");
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    auto& id = message.request.id;
    copy_endpoint(source, id.idiag_sport, id.idiag_src);
    copy_endpoint(destination, id.idiag_dport, id.idiag_dst);
    const Ends wanted = canonical(static_cast<__u8>(source.ss_family), id);
    message.request.sdiag_family = wanted.family;
    std::memcpy(id.idiag_src, wanted.src, sizeof id.idiag_src);
    std::memcpy(id.idiag_dst, wanted.dst, sizeof id.idiag_dst);
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (send(diag.get(), &message, sizeof message, 0) < 0) return failed("socket diagnostics");

    alignas(nlmsghdr) char reply[8192];
    const ssize_t length = recv(diag.get(), reply, sizeof reply, 0);
    if (length < 0) return failed("socket diagnostics");
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(header, static_cast<unsigned>(length))) {
        return std::string("socket diagnostics: a reply too short to read");
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (error->error == -ENOENT) return std::string(no_local_peer);
        errno = -error->error;
        return failed("socket diagnostics");
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::string("socket diagnostics: an unexpected reply");
    }
    // Where no connected socket has these ends, the kernel may answer with a listening socket
    // on the peer's port, or a closed connection's remains (which it reports as root's): only
    // a socket with these very ends that a process holds (an inode) is the peer.
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    const bool same_ends = canonical(found->idiag_family, found->id) == wanted;
    if (!same_ends || found->idiag_inode == 0) return std::string(no_local_peer);
    return found->idiag_uid;
}

}  // namespace

Expected<uid_t, std::string> peer_owner(int connection) {
    sockaddr_storage ours{}, theirs{};
    socklen_t our_length = sizeof ours, their_length = sizeof theirs;
    if (getsockname(connection, reinterpret_cast<sockaddr*>(&ours), &our_length) != 0 ||
        getpeername(connection, reinterpret_cast<sockaddr*>(&theirs), &their_length) != 0) {
        return failed("the connection's addresses");
    }
    if (ours.ss_family == AF_UNIX) {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
            return failed("SO_PEERCRED");
        }
        return peer.uid;
    }
    // The peer's socket has the same ends the other way round.
    return tcp_owner(theirs, ours);
}

std::string peer_name(int connection) {
    sockaddr_storage theirs{};
    socklen_t length = sizeof theirs;
    if (getpeername(connection, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return "?";
    if (theirs.ss_family == AF_UNIX) {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return "?";
        return "process " + std::to_string(peer.pid);
    }
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&theirs), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    return std::string(host) + " port " + port;
}

}  // namespace halvoran::knock
