#include "daemon/nftables/budget_chains.h"

#include <fmt/format.h>

#include "daemon/nftables/layout.h"

namespace halvoran {
namespace {

// A family's source as a budget counts it: an IPv4 address, an IPv6 /64.
struct Family {
    bool ipv6;
    std::string_view source;
};
constexpr Family families[] = {{false, "ip saddr"}, {true, "ip6 saddr & ffff:ffff:ffff:ffff::"}};
constexpr std::string_view syn = "tcp flags syn / fin,syn,rst,ack";

// The rules of one family of sources.
class BudgetFamily {
  public:
    BudgetFamily(const BudgetRules& budget, const Family& family)
        : budget_(budget), family_(family) {}

    std::string set(BudgetSet which) const {
        return "@" + budget_set_name(which, family_.ipv6, budget_.sets);
    }
    std::string counter(BudgetCount what) const {
        return fmt::format("counter name \"{}\"", counter_name(budget_.sets, what));
    }
    // Nothing for a budget that trusts nobody.
    std::string untrusted() const {
        if (budget_.limit.trust == 0) return "";
        return fmt::format("{} != {}", family_.source, set(BudgetSet::Trusted));
    }

    std::string blocked(const std::string& verdict) const {
        return words({"meta l4proto tcp",
                      fmt::format("{} {}", family_.source, set(BudgetSet::Blocked)),
                      counter(BudgetCount::Blocked), verdict});
    }
    // Every source that the budget counts is tracked first: when all its room is taken, a source
    // that it cannot count is refused, so that nobody guesses uncounted.
    std::vector<std::string> tracked(const std::string& verdict) const {
        return {words({std::string(syn), untrusted(),
                       fmt::format("update {} {{ {} }}", set(BudgetSet::Tracked), family_.source)}),
                words({std::string(syn), untrusted(),
                       fmt::format("{} != {}", family_.source, set(BudgetSet::Tracked)),
                       counter(BudgetCount::Untracked), verdict})};
    }
    // A wrong or used number counts against the source's budget; past it, the source is blocked.
    // Its count lives a minute from its first wrong number, and while the source is blocked the
    // source stays tracked, so that the kernel never has more blocked sources than tracked ones.
    std::string count(const std::string& match, const std::string& log,
                      const std::string& verdict) const {
        const std::string_view source = family_.source;
        const GuessLimit& limit = budget_.limit;
        return words({std::string(syn), untrusted(), match,
                      fmt::format("add {} {{ {} counter limit rate over {}/day burst {} packets }}",
                                  set(BudgetSet::Guessing), source, limit.guesses, limit.guesses),
                      fmt::format("update {} {{ {} timeout {}s }}", set(BudgetSet::Tracked), source,
                                  limit.block),
                      fmt::format("add {} {{ {} timeout {}s }}", set(BudgetSet::Blocked), source,
                                  limit.block),
                      counter(BudgetCount::Blocks), log, verdict});
    }
    std::string trust(const std::string& number) const {
        return fmt::format("{} update {} {{ {} timeout {}s }}", number, set(BudgetSet::Trusted),
                           family_.source, budget_.limit.trust);
    }

  private:
    const BudgetRules& budget_;
    Family family_;
};

}  // namespace

std::string guess_chain_name(std::uint16_t sets, Policy policy, bool forward) {
    return fmt::format("guess_{}_{}{}", sets, policy_text(policy), forward ? "_forward" : "");
}

std::string trust_chain_name(std::uint16_t sets, bool forward) {
    return fmt::format("trust_{}{}", sets, forward ? "_forward" : "");
}

std::string number_key(bool forward) {
    return forward ? "meta l4proto tcp ct original proto-dst . tcp sequence"
                   : "tcp dport . tcp sequence";
}

std::vector<std::string> guess_rules(const BudgetRules& budget, Policy policy, bool forward,
                                     const std::string& blocked_prefix, std::uint16_t nflog_group) {
    const std::string verdict(policy_verdict(policy));
    const std::string key = number_key(forward);
    const std::string log = log_statement(blocked_prefix, nflog_group);
    std::vector<std::string> rules;
    for (const Family& family : families)
        rules.push_back(BudgetFamily(budget, family).blocked(verdict));
    for (const Family& family : families) {
        for (std::string& rule : BudgetFamily(budget, family).tracked(verdict)) {
            rules.push_back(std::move(rule));
        }
    }
    // Each wrong number once: a used one still valid, or one that is not valid (used or not).
    for (const std::string& match :
         {fmt::format("{} @{} {} @{}", key, invalidated_set, key, valid_set),
          fmt::format("{} != @{}", key, valid_set)}) {
        for (const Family& family : families) {
            rules.push_back(BudgetFamily(budget, family).count(match, log, verdict));
        }
    }
    return rules;
}

std::vector<std::string> trust_rules(const BudgetRules& budget, bool forward) {
    const std::string valid = fmt::format("{} @{}", number_key(forward), valid_set);
    std::vector<std::string> rules;
    for (const Family& family : families)
        rules.push_back(BudgetFamily(budget, family).trust(valid));
    return rules;
}

}  // namespace halvoran
