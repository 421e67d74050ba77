// What a protected port's rules do with traffic that is neither established nor authenticated,
// and which SYNs they record.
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

// Which SYNs to a port the daemon records: none, the admitted ones, or also the refused ones.
enum class Audit { None, Admitted, All };

// "none", "admitted" or "all", as the configuration writes it.
std::string_view audit_text(Audit audit);

}  // namespace halvoran
