// Each protected port's chain "port_{port}", and how the base chains send a port's traffic to it.
// Open, the chain lets established connections pass, admits a valid sequence number once and
// gives the rest the port's policy; closed, it gives every packet the policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/policy.h"

namespace halvoran {

std::string port_chain_name(std::uint16_t port);

// What an open port's chain checks and records.
struct PortRules {
    std::uint16_t port;
    Policy policy;
    Audit audit = Audit::None;
    bool allow = false;             // sources are checked against the port's allow sets first
    std::uint16_t nflog_group = 0;  // where audited rules log
};

// The rules of each form, in order, as nft takes them and lists them back.
std::vector<std::string> open_rules(const PortRules& port);
std::vector<std::string> closed_rules(Policy policy);

// The rule of an audited port that logged a SYN, as the prefix of its log statement says.
enum class AuditRule {
    Admitted,  // a valid number, now used up
    Used,      // a number used before: a replay, or a second connection in one slot
    Refused,   // no valid number
    Outside,   // a source outside the port's allow list
};
// "halvoran 22 admitted", and back.
std::string log_prefix(std::uint16_t port, AuditRule rule);
struct LoggedRule {
    std::uint16_t port;
    AuditRule rule;
};
std::optional<LoggedRule> logged_rule(std::string_view prefix);

// An audited port's counters of what its rules did (refused counts the sources outside its allow
// list too), and with `all` the limit of the refused SYNs that its rules log.
enum class Counted { Admitted, Replayed, Refused };
std::string counter_name(std::uint16_t port, Counted what);
std::string audit_limit_name(std::uint16_t port);
// The limit's declaration, as nft lists it back: about ten records a second, with a burst.
inline constexpr std::string_view audit_limit = "rate 10/second burst 20 packets";

// The interval sets of the sources that may knock: "allow_ipv4_22", "allow_ipv6_22".
std::string allow_set_name(std::uint16_t port, bool ipv6);

// A base chain dispatches with one rule through a verdict map whose element for each port jumps
// to the port's chain: one lookup per packet, however many ports there are. The input chain
// looks up the destination port; the forward chain the port that the client dialed, as
// connection tracking recorded it, so that the client's key port stays the same when DNAT
// changes the port.
struct Dispatcher {
    std::string_view chain;  // "input"
    std::string_view map;    // "dispatch"
    std::string_view rule;   // the chain's one rule, as nft lists it
    // What an earlier version's rule for one port began with, before "PORT jump port_PORT".
    std::string_view rule_per_port;
};
extern const Dispatcher input_dispatcher;
extern const Dispatcher forward_dispatcher;

// The maps' declaration as nft lists it back and as "add map" takes it.
inline constexpr std::string_view dispatch_map_type = "type inet_service : verdict";

// The verdict of a port's element: "jump port_{port}".
std::string dispatch_verdict(std::uint16_t port);
// The port of an element whose key and verdict are exactly a port and the jump to its chain,
// nothing else, such as a jump to another port's chain.
std::optional<std::uint16_t> dispatched_port(std::string_view key, std::string_view verdict);

// The port of a rule with which an earlier version dispatched one port by itself: an upgrade
// must keep a port that such a rule sent to a closed chain closed.
std::optional<std::uint16_t> rule_dispatched_port(const Dispatcher& dispatcher,
                                                  std::string_view rule);

}  // namespace halvoran
