// Reads a SOCKS5 client's greeting and request, and writes the replies.
#include "client/socks_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/os_error.h"
#include "common/write_all.h"

namespace halvoran::knock {
namespace {

constexpr std::uint8_t version = 5;
constexpr std::uint8_t no_authentication = 0;
// Answers the greeting when the client does not offer no_authentication; the connection then
// closes.
constexpr std::uint8_t no_acceptable_method = 0xff;
constexpr std::uint8_t connect_command = 1;
constexpr std::uint8_t ipv4 = 1;
constexpr std::uint8_t domain_name = 3;
constexpr std::uint8_t ipv6 = 4;

// Without a `reply` the connection closes with no SOCKS reply; with an empty `text` nothing is
// said about it.
SocksRefusal refusal(std::optional<SocksReply> reply, std::string text) {
    return {reply, std::move(text)};
}

// Exactly `size` bytes from `fd`, within `timeout` and before `stop`.
Expected<std::string, SocksRefusal> read_exactly(int fd, std::size_t size, int stop,
                                                 std::chrono::milliseconds timeout) {
    std::string bytes;
    // Fixed once per call, so bytes that trickle in and interrupted waits do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Must come before poll(), which would take a negative time as no limit. The cast cuts
        // fractions, so less than one millisecond left counts as over.
        if (left.count() <= 0) {
            return refusal(std::nullopt, "the SOCKS client sent no complete request in time");
        }
        pollfd wait[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready = poll(wait, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return refusal(std::nullopt, "poll: " + describe_os_error(errno));
        // Looked at before the data, so that ending wins over a request that arrives at the same
        // moment.
        if (wait[1].revents != 0) return refusal(std::nullopt, "");
        // The wait ran out; the check at the top of the loop then reports it.
        if (ready == 0) continue;
        char buffer[256];
        // Never asks for more than is missing: with 10 of 16 bytes read, at most 6. Bytes beyond
        // the request must stay in the socket, where the relay picks them up for the target.
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, size - bytes.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0)
            return refusal(std::nullopt, "reading the SOCKS request: " + describe_os_error(errno));
        if (n == 0)
            return refusal(std::nullopt, "the SOCKS client left before its request was complete");
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // For a `size` of 0 the loop never runs and this is an empty string at once; callers deal with
    // an empty method list or name.
    return bytes;
}

// Goes through an unsigned type because char may be signed: a length byte of 200 would otherwise
// read as -56. `i` must be below the size.
std::uint8_t byte(const std::string& bytes, std::size_t i) {
    return static_cast<std::uint8_t>(bytes[i]);
}

// A host name as it stands in a request: only the printable characters of names and addresses,
// since it goes into lines on standard error and into the configuration's patterns.
bool plausible_host_name(const std::string& name) {
    for (const char c : name) {
        // Refuses spaces, control characters and bytes above 127 whether char is signed or not: a
        // signed one is negative and fails the first test, an unsigned one fails the second.
        if (c <= ' ' || c > '~') return false;
    }
    return !name.empty();
}

// The destination that follows the request's address type: the address, then the port.
Expected<SocksTarget, SocksRefusal> read_destination(int fd, std::uint8_t type, int stop,
                                                     std::chrono::milliseconds timeout) {
    SocksTarget target;
    if (type == ipv4 || type == ipv6) {
        const std::size_t size = type == ipv4 ? 4 : 16;
        auto address = read_exactly(fd, size, stop, timeout);
        if (!address) return std::move(address).error();
        char text[INET6_ADDRSTRLEN];
        inet_ntop(type == ipv4 ? AF_INET : AF_INET6, address->data(), text, sizeof text);
        target.host = text;
    } else if (type == domain_name) {
        auto length = read_exactly(fd, 1, stop, timeout);
        if (!length) return std::move(length).error();
        // One length byte allows 0 to 255 characters; the check below refuses 0.
        auto name = read_exactly(fd, byte(*length, 0), stop, timeout);
        if (!name) return std::move(name).error();
        if (!plausible_host_name(*name)) {
            return refusal(SocksReply::general_failure,
                           "the SOCKS client asked for a host name that is empty or holds a "
                           "character no host name has");
        }
        target.host = std::move(*name);
    } else {
        // The length of an unknown address type is unknown too, so the rest of the request is left
        // unread.
        return refusal(SocksReply::address_type_not_supported,
                       "the SOCKS client asked for address type " + std::to_string(type) +
                           " (1, 3 and 4 are served)");
    }
    auto port = read_exactly(fd, 2, stop, timeout);
    if (!port) return std::move(port).error();
    // The high byte comes first: 1 and 187 give 1 * 256 + 187 = 443.
    target.port = static_cast<std::uint16_t>(byte(*port, 0) << 8 | byte(*port, 1));
    return target;
}

Expected<void, SocksRefusal> send(int fd, const std::string& bytes) {
    if (!write_all(fd, bytes)) {
        // Carries no reply code, since the write that would deliver it is what failed.
        return refusal(std::nullopt, "answering the SOCKS client: " + describe_os_error(errno));
    }
    return {};
}

}  // namespace

// Reads in the protocol's order: greeting, choice of method, request head, destination. The client
// waits for the choice before it sends its request, so the answer must go out in between. Success
// leaves the client waiting for send_socks_reply(), which the caller owes it.
Expected<SocksTarget, SocksRefusal> read_socks_request(int local, int stop,
                                                       std::chrono::milliseconds timeout) {
    auto greeting = read_exactly(local, 2, stop, timeout);
    if (!greeting) return std::move(greeting).error();
    if (byte(*greeting, 0) != version) {
        // No reply code: a client that speaks another protocol could not read one.
        return refusal(std::nullopt, "the client speaks no SOCKS5 (its first byte is " +
                                         std::to_string(byte(*greeting, 0)) + ", not 5)");
    }
    // The greeting's second byte counts the methods, one byte each. With a count of 0 nothing is
    // offered, and the client is turned away below.
    auto methods = read_exactly(local, byte(*greeting, 1), stop, timeout);
    if (!methods) return std::move(methods).error();
    // Looks for a zero byte anywhere in the list: methods 0 and 2 are answered with 5, 0, but
    // method 2 alone with 5, 255.
    const bool offered = methods->find(static_cast<char>(no_authentication)) != std::string::npos;
    const char chosen = static_cast<char>(offered ? no_authentication : no_acceptable_method);
    if (auto sent = send(local, std::string{static_cast<char>(version), chosen}); !sent) {
        return std::move(sent).error();
    }
    if (!offered) {
        // The client already has its answer in the 0xff just sent, so no reply code follows.
        return refusal(std::nullopt,
                       "the SOCKS client offers no method without authentication, the one served");
    }

    // Version, command, a reserved byte that is not looked at, and the address type, which decides
    // how read_destination() goes on.
    auto head = read_exactly(local, 4, stop, timeout);
    if (!head) return std::move(head).error();
    // From here on a SOCKS5 client awaits a reply, so refusals can carry a code.
    if (byte(*head, 0) != version) {
        return refusal(SocksReply::general_failure,
                       "the SOCKS client's request has version " + std::to_string(byte(*head, 0)));
    }
    if (byte(*head, 1) != connect_command) {
        return refusal(SocksReply::command_not_supported, "the SOCKS client asked for command " +
                                                              std::to_string(byte(*head, 1)) +
                                                              " (only CONNECT, 1, is served)");
    }
    return read_destination(local, byte(*head, 3), stop, timeout);
}

Expected<void, std::string> send_socks_reply(int local, SocksReply reply,
                                             const sockaddr_storage* bound) {
    // The braces make a string of exactly three bytes, the last one the reserved zero.
    std::string bytes{static_cast<char>(version), static_cast<char>(reply), 0};
    const auto append = [&](const void* data, std::size_t size) {
        bytes.append(static_cast<const char*>(data), size);
    };
    if (bound != nullptr && bound->ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(*bound);
        bytes.push_back(static_cast<char>(ipv6));
        // Address and port already lie in network byte order in the sockaddr, so they are copied
        // unconverted. An IPv6 reply comes to 3 + 1 + 16 + 2 = 22 bytes.
        append(&v6.sin6_addr, sizeof v6.sin6_addr);
        append(&v6.sin6_port, sizeof v6.sin6_port);
    } else if (bound != nullptr && bound->ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(*bound);
        bytes.push_back(static_cast<char>(ipv4));
        append(&v4.sin_addr, sizeof v4.sin_addr);
        append(&v4.sin_port, sizeof v4.sin_port);
    } else {
        bytes.push_back(static_cast<char>(ipv4));
        // Four bytes of address and two of port, all zero: a reply needs these fields even when it
        // refuses or the address is unknown. It is 10 bytes long, like an IPv4 reply.
        bytes.append(6, '\0');
    }
    if (!write_all(local, bytes)) {
        return "answering the SOCKS client: " + describe_os_error(errno);
    }
    return {};
}

}  // namespace halvoran::knock
