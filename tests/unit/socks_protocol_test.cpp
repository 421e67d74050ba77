// The SOCKS5 handshake as the SOCKS front reads it and the replies it writes, byte by byte, and
// which reply a failed knock gets.
#include "client/socks_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "client/socks_front.h"
#include "common/fd.h"
#include "common/write_all.h"

namespace halvoran::knock {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A connected pair of stream sockets: the client's end and the front's.
struct Pair {
    Fd client;
    Fd front;
};

// The check is EXPECT_EQ because a fatal ASSERT_EQ can only stand in a function that returns void.
Pair connected_pair() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {Fd(ends[0]), Fd(ends[1])};
}

// What the front wrote, once it closed its end.
std::string everything_from(Pair& pair) {
    // Dropping the front's end lets the loop below read what is buffered and then meet the end of
    // the data; with that end still open the last read would block. The pair has no front
    // afterwards, so a test calls this last.
    pair.front = Fd();
    std::string bytes;
    char buffer[512];
    for (ssize_t n; (n = read(pair.client.get(), buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// Version 5, one method offered, method 0 (no authentication). The s suffix keeps the zero byte,
// at which a plain C string would end.
const std::string greeting = "\x05\x01\x00"s;
// Version 5 and the chosen method 0. It goes out before the request is judged, so a client whose
// request is then refused has received it too.
const std::string no_authentication = "\x05\x00"s;

TEST(SocksProtocolTest, ReadsTheTargetOrRefusesWithTheMatchingReply) {
    struct Case {
        const char* what;
        std::string sent;
        Expected<SocksTarget, SocksRefusal> expected;
        std::string answered;  // before any reply the caller sends
    };
    // Ports are big-endian: \x15\x38 is 0x1538, 5432. A name has its length in front, \x0f for the
    // 15 characters of "db.example.org.", and stands in a literal of its own because the hex
    // escape would otherwise swallow the "db". The IPv4 client offers methods 2 and 0, so method 0
    // need not come first. A refusal with a SocksReply leaves that reply to the caller;
    // std::nullopt means there is none to send, as for SOCKS4 or a request that breaks off.
    const Case cases[] = {
        {"a host name",
         greeting + "\x05\x01\x00\x03\x0f"
                    "db.example.org."
                    "\x15\x38"s,
         SocksTarget{"db.example.org.", 5432}, no_authentication},
        {"IPv4",
         "\x05\x02\x02\x00"
         "\x05\x01\x00\x01\xc0\x00\x02\x01\x00\x16"s,
         SocksTarget{"192.0.2.1", 22}, no_authentication},
        {"IPv6",
         greeting + "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\xff\xff"s,
         SocksTarget{"2001:db8::1", 65535}, no_authentication},
        {"no method without authentication", "\x05\x01\x02"s,
         SocksRefusal{std::nullopt,
                      "the SOCKS client offers no method without authentication, the one served"},
         "\x05\xff"s},
        {"SOCKS4", "\x04\x01\x00\x16\xc0\x00\x02\x01\x00"s,
         SocksRefusal{std::nullopt, "the client speaks no SOCKS5 (its first byte is 4, not 5)"},
         ""},
        {"BIND", greeting + "\x05\x02\x00\x01\xc0\x00\x02\x01\x00\x16"s,
         SocksRefusal{SocksReply::command_not_supported,
                      "the SOCKS client asked for command 2 (only CONNECT, 1, is served)"},
         no_authentication},
        {"UDP ASSOCIATE", greeting + "\x05\x03\x00\x01\xc0\x00\x02\x01\x00\x16"s,
         SocksRefusal{SocksReply::command_not_supported,
                      "the SOCKS client asked for command 3 (only CONNECT, 1, is served)"},
         no_authentication},
        {"an unknown address type", greeting + "\x05\x01\x00\x02\x00\x16"s,
         SocksRefusal{SocksReply::address_type_not_supported,
                      "the SOCKS client asked for address type 2 (1, 3 and 4 are served)"},
         no_authentication},
        {"a name with a line end",
         greeting + "\x05\x01\x00\x03\x04"
                    "a\nbc"
                    "\x00\x16"s,
         SocksRefusal{SocksReply::general_failure,
                      "the SOCKS client asked for a host name that is empty or holds a character "
                      "no host name has"},
         no_authentication},
        {"an empty name", greeting + "\x05\x01\x00\x03\x00\x00\x16"s,
         SocksRefusal{SocksReply::general_failure,
                      "the SOCKS client asked for a host name that is empty or holds a character "
                      "no host name has"},
         no_authentication},
        {"a request cut short", greeting + "\x05\x01\x00\x01\xc0\x00"s,
         SocksRefusal{std::nullopt, "the SOCKS client left before its request was complete"},
         no_authentication},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair = connected_pair();
        ASSERT_TRUE(write_all(pair.client.get(), c.sent));
        // Ends the client's data but keeps its reading side open for the answer. The request cut
        // short thus meets the end of its input at once instead of running into the 5 s timeout.
        shutdown(pair.client.get(), SHUT_WR);
        const auto read = read_socks_request(pair.front.get(), -1, 5s);
        // Fatal, because the branches below read the same alternative, value or error, from both
        // sides.
        ASSERT_EQ(read.has_value(), c.expected.has_value());
        if (read) {
            EXPECT_EQ(*read, *c.expected);
        } else {
            EXPECT_EQ(read.error(), c.expected.error());
        }
        EXPECT_EQ(everything_from(pair), c.answered);
    }
}

// A client that says nothing is given up after the timeout, or when the front ends.
TEST(SocksProtocolTest, ASilentClientIsGivenUp) {
    Pair pair = connected_pair();
    // No stop descriptor (-1), so only the 10 ms can end this wait.
    const auto timed_out = read_socks_request(pair.front.get(), -1, 10ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().text, "the SOCKS client sent no complete request in time");

    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    const Fd stop_out(stop[0]), stop_in(stop[1]);
    // The byte is in the pipe before the call, so the stop descriptor is readable from the start
    // and the wait ends long before its 5 s. The same pair serves again, as nothing was ever sent
    // on it.
    ASSERT_TRUE(write_all(stop_in.get(), "x"));
    const auto stopped = read_socks_request(pair.front.get(), stop_out.get(), 5s);
    ASSERT_FALSE(stopped);
    // A stop has neither a reply nor a text, which tells it from the timeout above. The extra
    // parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(stopped.error(), (SocksRefusal{std::nullopt, ""}));
}

TEST(SocksProtocolTest, RepliesCarryTheCodeAndTheBoundAddress) {
    sockaddr_storage v4{}, v6{};
    auto& in4 = reinterpret_cast<sockaddr_in&>(v4);
    in4.sin_family = AF_INET;
    // 40000 is 0x9c40, the \x9c\x40 that ends the first expected reply; htons puts it in network
    // order as a real socket address has it.
    in4.sin_port = htons(40000);
    inet_pton(AF_INET, "192.0.2.2", &in4.sin_addr);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(v6);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(1);
    inet_pton(AF_INET6, "2001:db8::2", &in6.sin6_addr);
    struct Case {
        SocksReply reply;
        const sockaddr_storage* bound;
        std::string bytes;
    };
    const Case cases[] = {
        {SocksReply::succeeded, &v4, "\x05\x00\x00\x01\xc0\x00\x02\x02\x9c\x40"s},
        {SocksReply::succeeded, &v6,
         "\x05\x00\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x02\x00\x01"s},
        {SocksReply::not_allowed, nullptr, "\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s},
        {SocksReply::ttl_expired, nullptr, "\x05\x06\x00\x01\x00\x00\x00\x00\x00\x00"s},
    };
    for (const auto& c : cases) {
        Pair pair = connected_pair();
        ASSERT_TRUE(send_socks_reply(pair.front.get(), c.reply, c.bound));
        EXPECT_EQ(everything_from(pair), c.bytes);
    }
}

// The reply says what happened to the knock: for a name without an address, a port that
// refused or ignored it, and a host that no SYN reached, as the last address's error tells.
TEST(SocksProtocolTest, AFailedKnockGetsTheReplyOfItsCause) {
    using Kind = KnockFailure::Kind;
    struct Case {
        Kind kind;
        int os_error;
        SocksReply reply;
    };
    // For Kind::unreachable the os_error decides: EHOSTUNREACH and ENETUNREACH have replies of
    // their own, while EADDRNOTAVAIL, which says nothing about the way to the host, falls to
    // general_failure. A port that stayed silent gets ttl_expired, which keeps it apart from one
    // that refused.
    const Case cases[] = {
        {Kind::no_address, 0, SocksReply::host_unreachable},
        {Kind::refused, ECONNREFUSED, SocksReply::connection_refused},
        {Kind::not_answered, ETIMEDOUT, SocksReply::ttl_expired},
        {Kind::unreachable, EHOSTUNREACH, SocksReply::host_unreachable},
        {Kind::unreachable, ENETUNREACH, SocksReply::network_unreachable},
        {Kind::unreachable, EADDRNOTAVAIL, SocksReply::general_failure},
        {Kind::needs_capability, 0, SocksReply::general_failure},
        {Kind::no_number, 0, SocksReply::general_failure},
        {Kind::failed, 0, SocksReply::general_failure},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reply_for_failed_knock({c.kind, "", c.os_error}), c.reply)
            << static_cast<int>(c.kind) << " " << c.os_error;
    }
}

}  // namespace
}  // namespace halvoran::knock
