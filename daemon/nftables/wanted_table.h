// What the daemon wants its table to hold: the ports it protects, the ports it keeps closed and
// the ports whose objects must go.
#pragma once

#include <cstdint>
#include <vector>

#include "daemon/nftables/policy.h"

namespace halvoran {

// A sequence number and the seconds it has left to live.
struct Element {
    std::uint32_t seq;
    std::uint64_t timeout;

    bool operator==(const Element&) const = default;
};

// A protected port: its chain admits a valid sequence number once.
struct OpenPort {
    std::uint16_t port;
    Policy policy;
    std::uint64_t timeout;      // both sets' default element timeout, seconds
    std::uint64_t size;         // both sets' size, elements
    std::vector<Element> live;  // the numbers that open the port right now
    bool forward = false;       // also protected where its traffic is forwarded
};

// A port whose chain gives every packet the policy, established connections included.
struct ClosedPort {
    std::uint16_t port;
    Policy policy;
    bool forward = false;
};

struct WantedTable {
    std::vector<OpenPort> open;
    std::vector<ClosedPort> closed;
    std::vector<std::uint16_t> removed;  // dispatch rules, chain and sets are deleted
};

}  // namespace halvoran
