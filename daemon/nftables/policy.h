// The verdict for traffic to a protected port that is neither established nor authenticated.
#pragma once

#include <string_view>

namespace halvoran {

enum class Policy { Drop, Reject };

// The policy's name, as summaries and --status show it: "drop" or "reject".
std::string_view policy_text(Policy policy);

// The verdict statement for a packet already matched as TCP. A rejected SYN gets a TCP reset,
// which is how a closed port answers; ICMP port-unreachable would tell a scanner that something
// filters the port.
std::string_view policy_verdict(Policy policy);

}  // namespace halvoran
