// What the daemon wants its table to hold: the ports it protects, the ports it keeps closed and
// the ports whose objects must go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/config/policy.h"

namespace halvoran {

// A sequence number and the seconds it has left to live.
struct Element {
    std::uint32_t seq;
    std::uint64_t timeout;

    bool operator==(const Element&) const = default;
};

// The sources that may knock on a port, by family, as its interval sets hold them ("10.0.0.0/8",
// "192.0.2.7"): none within another. A family without any may not knock at all.
struct AllowedSources {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
};

// A protected port: its chain admits a valid sequence number once.
struct OpenPort {
    std::uint16_t port;
    Policy policy;
    std::uint64_t timeout;      // both sets' default element timeout, seconds
    std::uint64_t size;         // both sets' size, elements
    std::vector<Element> live;  // the numbers that open the port right now
    bool forward = false;       // also protected where its traffic is forwarded
    Audit audit = Audit::None;  // which SYNs its rules log to the daemon
    std::optional<AllowedSources> allow = std::nullopt;  // none: everybody may knock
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
    std::uint16_t nflog_group = 0;       // where audited rules log
    // The table has an owner, the channel's process: nobody else may change it, and it persists
    // when its owner ends, so that a crash leaves the ports closed.
    bool owned = false;
};

}  // namespace halvoran
