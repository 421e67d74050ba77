#include "daemon/nftables/port_chain.h"

#include <charconv>
#include <initializer_list>

#include <fmt/format.h>

#include "daemon/nftables/sets.h"

namespace halvoran {
namespace {

// The policy on its own. A reset needs the TCP match, which nft lists as part of the rule.
std::string policy_rule(Policy policy) {
    return policy == Policy::Reject ? fmt::format("meta l4proto tcp {}", policy_verdict(policy))
                                    : std::string(policy_verdict(policy));
}

// The non-empty parts, one space apart.
std::string words(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!text.empty()) text += ' ';
        text += part;
    }
    return text;
}

std::optional<std::uint16_t> port_number(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || text.starts_with('0')) {
        return std::nullopt;
    }
    return port;
}

}  // namespace

const Dispatcher input_dispatcher{"input", "dispatch", "tcp dport vmap @dispatch", "tcp dport "};
const Dispatcher forward_dispatcher{"forward", "forward_dispatch",
                                    "meta l4proto tcp ct original proto-dst vmap @forward_dispatch",
                                    "meta l4proto tcp ct original proto-dst "};

std::string port_chain_name(std::uint16_t port) { return fmt::format("port_{}", port); }

std::vector<std::string> open_rules(const PortRules& port) {
    const bool audited = port.audit != Audit::None;
    const auto counter = [&](Counted what) {
        return audited ? fmt::format("counter name \"{}\"", counter_name(port.port, what))
                       : std::string();
    };
    const auto log = [&](AuditRule rule) {
        return fmt::format("log prefix \"{}\" group {}", log_prefix(port.port, rule),
                           port.nflog_group);
    };
    // With `all`, refused SYNs are logged by a rule of their own before the rule that refuses
    // them: beyond its limit a rule stops, and the packet must still be refused.
    const auto limited_log = [&](AuditRule rule) {
        return fmt::format("limit name \"{}\" {}", audit_limit_name(port.port), log(rule));
    };
    std::vector<std::string> rules = {"ct state established accept"};
    const auto refuse = [&](const std::string& match, AuditRule rule, Counted what) {
        if (port.audit == Audit::All) rules.push_back(words({match, limited_log(rule)}));
        rules.push_back(words({match, counter(what), std::string(policy_verdict(port.policy))}));
    };

    // Before the number is looked at, so that a source outside the list cannot use it up. A
    // reset needs the TCP match, which nft would add in front of the source's anyway.
    if (port.allow) {
        for (const bool ipv6 : {false, true}) {
            const std::string match = fmt::format("{} saddr != @{}", ipv6 ? "ip6" : "ip",
                                                  allow_set_name(port.port, ipv6));
            if (port.audit == Audit::All) {
                rules.push_back(words({match, limited_log(AuditRule::Outside)}));
            }
            rules.push_back(words({"meta l4proto tcp", match, counter(Counted::Refused),
                                   std::string(policy_verdict(port.policy))}));
        }
    }
    // A used number goes into the invalidated set before the packet is accepted, and the
    // invalidated set is checked first: each number opens the port once.
    const std::string valid = valid_set_name(port.port);
    const std::string invalidated = invalidated_set_name(port.port);
    refuse(fmt::format("tcp sequence @{}", invalidated), AuditRule::Used, Counted::Replayed);
    rules.push_back(
        words({fmt::format("tcp sequence @{} add @{} {{ tcp sequence }}", valid, invalidated),
               counter(Counted::Admitted), audited ? log(AuditRule::Admitted) : "", "accept"}));
    if (audited) {
        rules.push_back(words({"tcp flags syn / fin,syn,rst,ack", counter(Counted::Refused),
                               port.audit == Audit::All ? limited_log(AuditRule::Refused) : ""}));
    }
    rules.push_back(policy_rule(port.policy));
    return rules;
}

std::vector<std::string> closed_rules(Policy policy) { return {policy_rule(policy)}; }

std::string dispatch_verdict(std::uint16_t port) {
    return fmt::format("jump {}", port_chain_name(port));
}

std::optional<std::uint16_t> dispatched_port(std::string_view key, std::string_view verdict) {
    const auto port = port_number(key);
    if (!port || verdict != dispatch_verdict(*port)) return std::nullopt;
    return port;
}

std::optional<std::uint16_t> rule_dispatched_port(const Dispatcher& dispatcher,
                                                  std::string_view rule) {
    if (!rule.starts_with(dispatcher.rule_per_port)) return std::nullopt;
    rule.remove_prefix(dispatcher.rule_per_port.size());
    const auto space = rule.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    return dispatched_port(rule.substr(0, space), rule.substr(space + 1));
}

namespace {

constexpr std::string_view rule_words[] = {"admitted", "used", "refused", "outside"};

}  // namespace

std::string log_prefix(std::uint16_t port, AuditRule rule) {
    return fmt::format("halvoran {} {}", port, rule_words[static_cast<int>(rule)]);
}

std::optional<LoggedRule> logged_rule(std::string_view prefix) {
    constexpr std::string_view start = "halvoran ";
    if (!prefix.starts_with(start)) return std::nullopt;
    prefix.remove_prefix(start.size());
    const auto space = prefix.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto port = port_number(prefix.substr(0, space));
    if (!port) return std::nullopt;
    for (int rule = 0; rule < 4; ++rule) {
        if (prefix.substr(space + 1) == rule_words[rule]) {
            return LoggedRule{*port, static_cast<AuditRule>(rule)};
        }
    }
    return std::nullopt;
}

std::string counter_name(std::uint16_t port, Counted what) {
    constexpr std::string_view names[] = {"admitted", "replayed", "refused"};
    return fmt::format("{}_{}", names[static_cast<int>(what)], port);
}

std::string audit_limit_name(std::uint16_t port) { return fmt::format("audit_{}", port); }

std::string allow_set_name(std::uint16_t port, bool ipv6) {
    return fmt::format("allow_ipv{}_{}", ipv6 ? 6 : 4, port);
}

}  // namespace halvoran
