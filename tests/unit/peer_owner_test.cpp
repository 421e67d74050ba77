/*
 * Checks how peer_owner and peer_name identify whoever holds the other end of a connected socket.
 * The tests make real connections inside one process, so the expected owner is the test's own
 * effective user, except where a forked child connects as another user. For TCP, a listener on a
 * port the kernel picks reports its address, a client connects to it, and the accepted end is what
 * gets examined. The client has to stay open while the question is asked, because a closed one
 * leaves no owner to find.
 */
#include "client/peer_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "tests/support/netns.h"

namespace halvoran::knock {
namespace {

// The user the forked child becomes. It has to differ from root, which the test runs as at that
// point, or the last check could not tell child from parent.
constexpr uid_t nobody = 65534;

// A listener on an ephemeral port of 127.0.0.1.
Fd loopback_listener(sockaddr_in& address) {
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The cleared address carries port 0, so bind lets the kernel choose a free port. getsockname
    // then writes that port back into the caller's address, which is what connect_to needs.
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(listener.get(), 4) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return Fd();
    }
    return listener;
}

// Returns once the kernel has queued the connection on the listener, without waiting for accept4.
// That lets a single thread connect first and accept afterwards.
Fd connect_to(const sockaddr_in& address) {
    Fd connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
        return Fd();
    }
    return connection;
}

TEST(PeerOwnerTest, AUnixSocketsPeerIsKnownByItsCredentials) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Both ends stay open until the test returns, and both were made by this process, hence its
    // own user and process id below.
    const Fd ours(pair[0]), theirs(pair[1]);
    const auto owner = peer_owner(ours.get());
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(*owner, geteuid());
    EXPECT_EQ(peer_name(ours.get()), "process " + std::to_string(getpid()));
}

// The owner of the socket at the other end of a TCP connection over loopback, whoever holds
// it; a peer that is gone has no owner.
TEST(PeerOwnerTest, ATcpPeerIsKnownByTheSocketWithTheSameEnds) {
    sockaddr_in address;
    const Fd listener = loopback_listener(address);
    ASSERT_TRUE(listener);
    {
        const Fd client = connect_to(address);
        ASSERT_TRUE(client);
        const Fd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const auto owner = peer_owner(accepted.get());
        ASSERT_TRUE(owner) << owner.error();
        EXPECT_EQ(*owner, geteuid());

        // The kernel picked the client's port during connect, so the expected name can only be
        // built by asking the client's socket for it.
        sockaddr_in client_address{};
        socklen_t length = sizeof client_address;
        getsockname(client.get(), reinterpret_cast<sockaddr*>(&client_address), &length);
        EXPECT_EQ(peer_name(accepted.get()),
                  "127.0.0.1 port " + std::to_string(ntohs(client_address.sin_port)));
    }

    // A connection whose peer closed: what remains of its socket belongs to no process.
    Fd client = connect_to(address);
    const Fd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Replacing the descriptor closes the client after it was accepted, so the accepted end is
    // still open when its owner is looked up.
    client = Fd();
    const auto gone = peer_owner(accepted.get());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "no process of this host holds the other end");

    // The checks above run as any user; only the child's setuid below needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // The byte sent through this pipe tells the parent that the child is past its connect attempt.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        // Holds its connection until the test ends the process.
        const Fd theirs = setuid(nobody) == 0 ? connect_to(address) : Fd();
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies before writing makes read
    // return 0 instead of blocking forever.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const Fd from_nobody(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const auto owner = peer_owner(from_nobody.get());
    // Only after the lookup: killing the child closes its socket, and the connection would then
    // have no owner.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    // Checked after the cleanup, since a failed ASSERT returns at once and would leave the child
    // paused.
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(*owner, nobody);
}

// An address of either family with a port, as bind and connect take it.
struct Endpoint {
    sa_family_t family;
    const char* address;

    // Takes the port in network byte order, as sin_port holds it; 0 lets bind choose one. The
    // result is zeroed and large enough for either family.
    sockaddr_storage with_port(in_port_t port) const {
        sockaddr_storage storage{};
        if (family == AF_INET) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
            v4.sin_family = AF_INET;
            v4.sin_port = port;
            inet_pton(AF_INET, address, &v4.sin_addr);
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = port;
            inet_pton(AF_INET6, address, &v6.sin6_addr);
        }
        return storage;
    }
};

// Whichever family each end's socket has, the peer is found: an IPv4 client of a forwarder on
// [::] shows as ::ffff:127.0.0.1 there, and an IPv6 socket's connection to ::ffff:127.0.0.1
// reaches a forwarder on 0.0.0.0 as 127.0.0.1.
TEST(PeerOwnerTest, APeerIsFoundWhateverFamilyEachEndsSocketHas) {
    HALVORAN_REQUIRE_NETNS();
    const struct {
        Endpoint listen;
        Endpoint connect;
    } cases[] = {
        {{AF_INET6, "::"}, {AF_INET, "127.0.0.1"}},
        {{AF_INET6, "::"}, {AF_INET, "0.0.0.0"}},
        {{AF_INET6, "::"}, {AF_INET6, "::ffff:127.0.0.1"}},
        {{AF_INET6, "::"}, {AF_INET6, "::1"}},
        {{AF_INET6, "::ffff:127.0.0.1"}, {AF_INET, "127.0.0.1"}},
        {{AF_INET, "0.0.0.0"}, {AF_INET, "127.0.0.1"}},
        {{AF_INET, "0.0.0.0"}, {AF_INET6, "::ffff:127.0.0.1"}},
        {{AF_INET, "0.0.0.0"}, {AF_INET6, "::ffff:0.0.0.0"}},
        {{AF_INET, "127.0.0.1"}, {AF_INET6, "::ffff:127.0.0.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listen.address) + " <- " + c.connect.address);
        const Fd listener(socket(c.listen.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_storage bound = c.listen.with_port(0);
        socklen_t length = sizeof bound;
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&bound), length), 0)
            << std::strerror(errno);
        ASSERT_EQ(listen(listener.get(), 4), 0);
        ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
        // Stays in network byte order, because with_port stores it unconverted.
        const in_port_t port = c.listen.family == AF_INET
                                   ? reinterpret_cast<const sockaddr_in&>(bound).sin_port
                                   : reinterpret_cast<const sockaddr_in6&>(bound).sin6_port;

        const Fd client(socket(c.connect.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_storage target = c.connect.with_port(port);
        ASSERT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&target),
                          c.connect.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
                  0)
            << std::strerror(errno);
        const Fd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const auto owner = peer_owner(accepted.get());
        // Compared as text so that a failed lookup prints its error in place of the user id.
        EXPECT_EQ(owner ? std::to_string(*owner) : owner.error(), std::to_string(geteuid()));
    }
}

}  // namespace
}  // namespace halvoran::knock
