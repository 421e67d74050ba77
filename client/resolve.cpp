/*
 * Turns a host and a port into a list of socket addresses, in the order getaddrinfo() gives them,
 * and an address back into numeric text. A failed lookup comes back as an error with the
 * resolver's reason.
 */
#include "client/resolve.h"

#include <netdb.h>

#include <cstring>
#include <memory>

namespace halvoran::knock {
namespace {

struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

int to_af(Family family) {
    switch (family) {
        case Family::ipv4:
            return AF_INET;
        case Family::ipv6:
            return AF_INET6;
        case Family::any:
            break;
    }
    return AF_UNSPEC;
}

}  // namespace

std::string Address::text() const {
    char host[NI_MAXHOST];
    if (getnameinfo(get(), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
        return "?";
    }
    return host;
}

Expected<std::vector<Address>, std::string> resolve(const std::string& host, std::uint16_t port,
                                                    Family family) {
    addrinfo hints{};
    hints.ai_family = to_af(family);
    // Without a socket type, getaddrinfo() may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    const int failure = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw);
    if (failure != 0) return "cannot resolve " + host + ": " + gai_strerror(failure);
    const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);

    std::vector<Address> addresses;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        Address address{};
        // The list is freed on return, so each address is copied out, along with the length that
        // text() later hands to getnameinfo().
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    return addresses;
}

}  // namespace halvoran::knock
