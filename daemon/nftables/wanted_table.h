// What the daemon wants its table to hold: the ports it protects, the ports it keeps closed, and
// what it carries over from a table it replaces.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/policy.h"

namespace halvoran {

// A sequence number of one port and the seconds it has left to live.
struct Number {
    std::uint16_t port;
    std::uint32_t seq;
    std::uint64_t timeout;

    bool operator==(const Number&) const = default;
};

// Sources as an interval set holds them ("10.0.0.0/8", "192.0.2.7"), none within another.
struct Sources {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;

    bool operator==(const Sources&) const = default;
};

// What a port's rules log, under which prefixes: the audit records' reader owns them and reads
// them back. Every port logs its admissions; an audited one its refusals too.
struct AuditLogging {
    Audit level = Audit::None;
    std::string admitted;  // a valid number, now used up: logged on every port
    std::string used;      // a number used before
    std::string refused;   // no valid number
    std::string outside;   // a source outside the allow list
    std::string mapped;    // an IPv4-mapped IPv6 source
    std::string blocked;   // a source that went over its guessing budget: logged on every port

    bool operator==(const AuditLogging&) const = default;
};

// A protected port: its chain admits each valid sequence number once.
struct OpenPort {
    std::uint16_t port;
    Policy policy;
    std::uint64_t used_timeout;      // seconds a used number stays refused
    std::uint64_t elements;          // the most numbers it can have in each sequence set at once
    std::vector<Number> live;        // the numbers that open it right now
    bool forward = false;            // also protected where its traffic is forwarded
    AuditLogging audit = {};         // which SYNs its rules log
    std::optional<Sources> allow{};  // who may knock; none: everybody
    bool exempt_loopback = false;    // the host's own connections need no knock
    Sources exempt{};                // sources that need no knock
    std::optional<GuessLimit> budget{};  // how many wrong numbers a source may send; none: any

    bool operator==(const OpenPort&) const = default;
};

// A port whose chain gives every packet the policy, established connections included.
struct ClosedPort {
    std::uint16_t port;
    Policy policy;
    bool forward = false;

    bool operator==(const ClosedPort&) const = default;
};

struct WantedTable {
    std::vector<OpenPort> open;
    std::vector<ClosedPort> closed;
    // Ports the daemon lets go of: an earlier run's closed chain for one of them is not kept.
    std::vector<std::uint16_t> removed;
    std::uint16_t nflog_group = 0;  // where audited rules log
    // The table has an owner, the channel's process: nobody else may change it, and it persists
    // when its owner ends, so that a crash leaves the ports closed.
    bool owned = false;
};

// A named counter's values, carried into a table made anew.
struct CounterValues {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;

    bool operator==(const CounterValues&) const = default;
};

// A source that a budget holds: an IPv4 address, or the first half of an IPv6 one (its /64), as
// the kernel's sets write it ("192.0.2.7", "2001:db8:1:2::"), with the seconds it has left there.
struct HeldSource {
    bool ipv6;
    std::string address;
    std::uint64_t seconds_left;
    std::uint64_t count = 0;  // of a source whose wrong numbers are counted: how many so far
    // The lowest port of the budget whose set holds it, which names the budget's sets: the
    // ports that share the budget share what it holds.
    std::uint16_t budget = 0;

    bool operator==(const HeldSource&) const = default;
};

// What a table made anew takes over from the one it replaces, so that nothing the old one knew
// is forgotten: the used numbers stay refused, the ports an earlier run closed stay closed, blocked
// sources stay blocked and trusted ones trusted.
struct Carried {
    std::vector<Number> used;
    std::map<std::string, CounterValues> counters;
    std::vector<ClosedPort> left_closed;
    std::vector<HeldSource> blocked{};
    std::vector<HeldSource> trusted{};
};

}  // namespace halvoran
