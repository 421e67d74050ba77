// Turns the host and port of the command line into addresses to try in order.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/options.h"
#include "common/expected.h"

namespace halvoran::knock {

struct Address {
    sockaddr_storage storage;
    socklen_t length;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    // The numeric form, "192.0.2.1" or "2001:db8::1".
    std::string text() const;
};

// The resolver's addresses for `host`, in its order of preference.
Expected<std::vector<Address>, std::string> resolve(const std::string& host, std::uint16_t port,
                                                    Family family);

}  // namespace halvoran::knock
