// What a protected port's rules do with traffic that is neither established nor authenticated,
// which SYNs they record, and how many wrong numbers a source may send.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvoran {

enum class Policy { Drop, Reject };

// The policy's name, as summaries and --status show it: "drop" or "reject".
std::string_view policy_text(Policy policy);

// The verdict statement for a packet already matched as TCP. A rejected SYN gets a TCP reset,
// which is how a closed port answers; ICMP port-unreachable would tell a scanner that something
// filters the port.
std::string_view policy_verdict(Policy policy);

// Which SYNs to a port the daemon records: none, the admitted ones, or also the refused ones.
enum class Audit { None, Admitted, All };

// "none", "admitted" or "all", as the configuration writes it.
std::string_view audit_text(Audit audit);

// A port's guessing budget: a source (an IPv4 address, an IPv6 /64) that sends more than
// `guesses` SYNs with a wrong or used number to the ports that share the budget within a minute
// has every SYN to them refused for `block` seconds; a source admitted within the last `trust`
// seconds is not limited (0: none is). The kernel keeps it; the daemon sees no packet for it.
struct GuessLimit {
    std::uint64_t guesses = 30;
    std::uint64_t block = 900;    // seconds
    std::uint64_t trust = 86400;  // seconds
    bool operator==(const GuessLimit&) const = default;
};

}  // namespace halvoran
