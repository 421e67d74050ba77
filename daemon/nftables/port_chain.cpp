#include "daemon/nftables/port_chain.h"

#include <initializer_list>

#include <fmt/format.h>

#include "daemon/nftables/layout.h"

namespace halvoran {
namespace {

// The policy on its own. A reset needs the TCP match, which nft lists as part of the rule.
std::string policy_rule(Policy policy) {
    return policy == Policy::Reject ? fmt::format("meta l4proto tcp {}", policy_verdict(policy))
                                    : std::string(policy_verdict(policy));
}

// A member of an object, or null when the value is no object or lacks it: a listing is input, and
// no shape of it may throw.
const nlohmann::json& field(const nlohmann::json& value, const char* name) {
    static const nlohmann::json null;
    if (!value.is_object()) return null;
    const auto found = value.find(name);
    return found == value.end() ? null : *found;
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

// A family's source as a budget counts it: an IPv4 address, an IPv6 /64.
struct Family {
    bool ipv6;
    std::string_view source;
};
constexpr Family families[] = {{false, "ip saddr"}, {true, "ip6 saddr & ffff:ffff:ffff:ffff::"}};
constexpr std::string_view syn = "tcp flags syn / fin,syn,rst,ack";

// The budget's rules for one family of sources.
class BudgetFamily {
  public:
    BudgetFamily(const PortRules& port, const Family& family)
        : port_(port), budget_(*port.budget), family_(family) {}

    std::string set(BudgetSet which) const {
        return "@" + budget_set_name(which, family_.ipv6, budget_.sets);
    }
    // Nothing for a budget that trusts nobody.
    std::string untrusted() const {
        if (budget_.limit.trust == 0) return "";
        return fmt::format("{} != {}", family_.source, set(BudgetSet::Trusted));
    }
    std::string counter(BudgetCount what) const {
        return fmt::format("counter name \"{}\"", counter_name(port_.port, what));
    }

    // A blocked source is refused whatever its number. A source that the budget cannot count, as
    // all its room is taken, is refused before its number is looked at.
    std::vector<std::string> gate(const std::string& verdict) const {
        const std::string_view source = family_.source;
        return {words({"meta l4proto tcp", fmt::format("{} {}", source, set(BudgetSet::Blocked)),
                       counter(BudgetCount::Blocked), verdict}),
                words({std::string(syn), untrusted(),
                       fmt::format("update {} {{ {} }}", set(BudgetSet::Tracked), source)}),
                words({std::string(syn), untrusted(),
                       fmt::format("{} != {}", source, set(BudgetSet::Tracked)),
                       counter(BudgetCount::Untracked), verdict})};
    }

    // A wrong or used number counts against the source's budget; past it, the source is blocked.
    // Its count lives a minute from its first wrong number and is kept while it is blocked, so
    // that the kernel never has more blocked sources than counted ones.
    std::string count(const std::string& match, const std::string& log,
                      const std::string& verdict) const {
        const std::string_view source = family_.source;
        const GuessLimit& limit = budget_.limit;
        return words({std::string(syn), untrusted(), match, counter(BudgetCount::Guesses),
                      fmt::format("add {} {{ {} counter limit rate over {}/day burst {} packets }}",
                                  set(BudgetSet::Guessing), source, limit.guesses, limit.guesses),
                      fmt::format("update {} {{ {} timeout {}s }}", set(BudgetSet::Tracked), source,
                                  limit.block),
                      fmt::format("add {} {{ {} timeout {}s }}", set(BudgetSet::Blocked), source,
                                  limit.block),
                      counter(BudgetCount::Blocks), log, verdict});
    }

    // An admitted source is trusted: it is not limited while the trust lasts.
    std::string trust(const std::string& number) const {
        return fmt::format("{} update {} {{ {} timeout {}s }}", number, set(BudgetSet::Trusted),
                           family_.source, budget_.limit.trust);
    }

  private:
    const PortRules& port_;
    const BudgetRules& budget_;
    Family family_;
};

}  // namespace

std::vector<std::string> open_rules(const PortRules& port) {
    static const AuditLogging no_audit;
    const AuditLogging& audit = port.audit ? *port.audit : no_audit;
    const bool audited = audit.level != Audit::None;
    const bool all = audit.level == Audit::All;
    const std::string verdict(policy_verdict(port.policy));
    const auto counter = [&](Counted what) {
        return audited ? fmt::format("counter name \"{}\"", counter_name(port.port, what))
                       : std::string();
    };
    const auto log = [&](const std::string& prefix) {
        return fmt::format("log prefix \"{}\" group {}", prefix, port.nflog_group);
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
    if (port.exempt_loopback) rules.push_back("iif \"lo\" accept");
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
    const std::string key = port.forward ? "meta l4proto tcp ct original proto-dst . tcp sequence"
                                         : "tcp dport . tcp sequence";
    const std::string element =
        port.forward ? "ct original proto-dst . tcp sequence" : "tcp dport . tcp sequence";
    const std::string used = fmt::format("{} @{}", key, invalidated_set);
    const std::string valid = fmt::format("{} @{}", key, valid_set);
    if (port.budget) {
        for (const Family& family : families) {
            for (std::string& rule : BudgetFamily(port, family).gate(verdict)) {
                rules.push_back(std::move(rule));
            }
        }
        // Each wrong number once: a used one still valid, or one that is not valid (used or not).
        const std::string blocked_log = log(audit.blocked);
        for (const std::string& match :
             {fmt::format("{} {}", used, valid), fmt::format("{} != @{}", key, valid_set)}) {
            for (const Family& family : families) {
                rules.push_back(BudgetFamily(port, family).count(match, blocked_log, verdict));
            }
        }
    }
    // A used number goes into the invalidated set before the packet is accepted, and the
    // invalidated set is checked first: each number opens the port once.
    refuse(used, audit.used, Counted::Replayed, verdict);
    if (port.budget && port.budget->limit.trust > 0) {
        for (const Family& family : families) {
            rules.push_back(BudgetFamily(port, family).trust(valid));
        }
    }
    // Every admission reaches the daemon at once, not in the kernel's batches: the daemon replaces
    // the number with the key's next one, and knows each used number when it has to make the table
    // anew.
    rules.push_back(
        words({fmt::format("{} @{} add @{} {{ {} timeout {}s }}", key, valid_set, invalidated_set,
                           element, port.used_timeout),
               counter(Counted::Admitted), log(audit.admitted) + " queue-threshold 1", "accept"}));
    if (audited) {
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
