#include "daemon/nftables/port_chain.h"

#include <fmt/format.h>

#include "daemon/nftables/budget_chains.h"
#include "daemon/nftables/json_field.h"
#include "daemon/nftables/layout.h"

namespace halvoran {
namespace {

// The policy on its own. A reset needs the TCP match, which nft lists as part of the rule.
std::string policy_rule(Policy policy) {
    return policy == Policy::Reject ? fmt::format("meta l4proto tcp {}", policy_verdict(policy))
                                    : std::string(policy_verdict(policy));
}

}  // namespace

std::vector<std::string> open_rules(const PortRules& port) {
    static const AuditLogging no_audit;
    const AuditLogging& audit = port.audit ? *port.audit : no_audit;
    const bool audited = audit.level != Audit::None;
    const bool all = audit.level == Audit::All;
    const std::string verdict(policy_verdict(port.policy));
    // A port with a budget counts its wrong numbers, as an audited one does.
    const bool counted = audited || port.budget;
    const auto counter = [&](Counted what) {
        return counted ? fmt::format("counter name \"{}\"", counter_name(port.port, what))
                       : std::string();
    };
    const auto log = [&](const std::string& prefix) {
        return log_statement(prefix, port.nflog_group);
    };
    // With `all`, refused SYNs are logged by a rule of their own before the rule that refuses
    // them: beyond its limit a rule stops, and the packet must still be refused.
    const auto limited_log = [&](const std::string& prefix) {
        return fmt::format("limit name \"{}\" {}", audit_limit_name(port.port), log(prefix));
    };
    std::vector<std::string> rules = {"ct state established accept"};
    const auto refuse = [&](const std::string& match, const std::string& prefix, Counted what,
                            const std::string& refusal) {
        if (all) rules.push_back(words({match, limited_log(prefix)}));
        rules.push_back(words({match, counter(what), refusal}));
    };

    // Linux's TCP drops a SYN from an IPv4-mapped IPv6 source: it would use a number up without
    // a connection.
    refuse("ip6 saddr ::ffff:0.0.0.0/96", audit.mapped, Counted::Refused, "drop");
    // The host's own connections and exempt sources need no number, and use none up.
    if (port.exempt_loopback) rules.emplace_back("iif \"lo\" accept");
    if (port.exempt_ipv4) rules.push_back(fmt::format("ip saddr @{} accept", *port.exempt_ipv4));
    if (port.exempt_ipv6) rules.push_back(fmt::format("ip6 saddr @{} accept", *port.exempt_ipv6));
    // Before the number is looked at, so that a source outside the list cannot use it up. A
    // reset needs the TCP match, which nft would add in front of the source's anyway.
    if (port.allow) {
        for (const auto& [family, set] :
             {std::pair{"ip", port.allow->first}, std::pair{"ip6", port.allow->second}}) {
            const std::string match = fmt::format("{} saddr != @{}", family, set);
            if (all) rules.push_back(words({match, limited_log(audit.outside)}));
            rules.push_back(words({"meta l4proto tcp", match, counter(Counted::Refused), verdict}));
        }
    }
    // A forwarded port's number belongs to the port the client dialed, which DNAT may have
    // changed by now; elsewhere the port the packet arrives at, as before any local redirect.
    const std::string key = number_key(port.forward);
    const std::string element =
        port.forward ? "ct original proto-dst . tcp sequence" : "tcp dport . tcp sequence";
    const std::string used = fmt::format("{} @{}", key, invalidated_set);
    // A source that guessed too many numbers, or that the budget cannot count, is refused before
    // its number is looked at; a wrong number counts against its budget.
    if (port.budget) {
        rules.push_back(
            fmt::format("jump {}", guess_chain_name(port.budget->sets, port.policy, port.forward)));
    }
    // A used number goes into the invalidated set before the packet is accepted, and the
    // invalidated set is checked first: each number opens the port once.
    refuse(used, audit.used, Counted::Replayed, verdict);
    if (port.budget && port.budget->limit.trust > 0) {
        rules.push_back(fmt::format("jump {}", trust_chain_name(port.budget->sets, port.forward)));
    }
    // Every admission reaches the daemon at once, not in the kernel's batches: the daemon replaces
    // the number with the key's next one, and knows each used number when it has to make the table
    // anew.
    rules.push_back(
        words({fmt::format("{} @{} add @{} {{ {} timeout {}s }}", key, valid_set, invalidated_set,
                           element, port.used_timeout),
               counter(Counted::Admitted), log(audit.admitted) + " queue-threshold 1", "accept"}));
    if (counted) {
        rules.push_back(words({"tcp flags syn / fin,syn,rst,ack", counter(Counted::Refused),
                               all ? limited_log(audit.refused) : ""}));
    }
    rules.push_back(policy_rule(port.policy));
    return rules;
}

std::vector<std::string> closed_rules(Policy policy) { return {policy_rule(policy)}; }

std::optional<Policy> closed_policy(const nlohmann::json& chain) {
    const nlohmann::json& rules = field(chain, "rules");
    if (!rules.is_array() || rules.size() != 1) return std::nullopt;
    const nlohmann::json& statements = field(rules[0], "expr");
    if (!statements.is_array() || statements.empty()) return std::nullopt;
    // Before the verdict, at most the match on TCP that a reset needs.
    const nlohmann::json tcp_match = {
        {"op", "=="}, {"left", {{"meta", {{"key", "l4proto"}}}}}, {"right", "tcp"}};
    for (std::size_t i = 0; i + 1 < statements.size(); ++i) {
        if (field(statements[i], "match") != tcp_match) return std::nullopt;
    }
    const nlohmann::json& verdict = statements.back();
    if (!verdict.is_object()) return std::nullopt;
    if (verdict.contains("drop")) return Policy::Drop;
    if (verdict.contains("reject")) return Policy::Reject;
    return std::nullopt;
}

std::string chain_digest(const nlohmann::json& chain) {
    // A string that is not UTF-8, which another process's rule may hold, would make dump() throw;
    // replaced, it still differs from anything the daemon wrote.
    const std::string text = chain.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::uint64_t hash = 0xcbf29ce484222325;
    for (const char byte : text) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3;
    }
    return fmt::format("{:016x}", hash);
}

std::string element_list(const std::vector<Number>& numbers) {
    std::string list = "{ ";
    for (const Number& number : numbers) {
        if (list.size() > 2) list += ", ";
        list += fmt::format("{} . {} timeout {}s", number.port, number.seq, number.timeout);
    }
    return list + " }";
}

std::string key_list(const std::vector<Number>& numbers) {
    std::string list = "{ ";
    for (const Number& number : numbers) {
        if (list.size() > 2) list += ", ";
        list += fmt::format("{} . {}", number.port, number.seq);
    }
    return list + " }";
}

}  // namespace halvoran
