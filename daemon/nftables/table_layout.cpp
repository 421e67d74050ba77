/*
 * Works out which sets, counters, limits, chains and map entries a wanted table needs, and writes
 * such objects as nft commands. layout_of takes the open ports from the lowest up, and SourceSets
 * and Budgets, which write into the same Layout, decide which ports share sets; closed ports come
 * last with plain rules. What a chain refers to is noted as its rules are made. The add_ and fill_
 * functions append to a Batch, declaration apart from contents, so a caller can send the contents
 * later than the objects that hold them.
 */
#include "daemon/nftables/table_layout.h"

#include <algorithm>
#include <tuple>

#include <fmt/ranges.h>

#include "daemon/nftables/budget_chains.h"
#include "daemon/nftables/port_chain.h"

namespace halvoran {
namespace {

// Ports with the same list of sources share one set of each family, named after the lowest.
class SourceSets {
  public:
    SourceSets(SourceList list, Layout& layout) : list_(list), layout_(layout) {}

    // The element list itself is the key: if ports 22 and 443 have equal lists and 22 asks first,
    // both get the name made for 22, and the set enters the layout once. Lists are compared as
    // they stand, so the same addresses in another order make a second set.
    std::string name(const std::vector<std::string>& elements, bool ipv6, std::uint16_t port) {
        auto& by_elements = ipv6 ? ipv6_ : ipv4_;
        const auto [found, made] =
            by_elements.try_emplace(elements, source_set_name(list_, ipv6, port));
        if (made) layout_.source_sets[found->second] = {ipv6, elements};
        return found->second;
    }

  private:
    SourceList list_;
    Layout& layout_;
    // The families are kept apart because an empty list looks the same in both, and one map would
    // give an IPv6 rule the IPv4 set.
    std::map<std::vector<std::string>, std::string> ipv4_;
    std::map<std::vector<std::string>, std::string> ipv6_;
};

// Ports with the same budget share its sets, named after the lowest: a source blocked at one of
// them is blocked at all.
// Its chains come with the first port that needs each: ports of either policy, forwarded or not.
class Budgets {
  public:
    Budgets(Layout& layout, std::uint16_t nflog_group)
        : layout_(layout), nflog_group_(nflog_group) {}

    // The port must have a budget, and name_blocks must have been called for it. Ports with equal
    // guesses, block and trust get the same sets: with 22 and 2222 alike, 22 comes first and names
    // them, and 2222 gets rules that point at the sets of 22.
    BudgetRules of(const OpenPort& port) {
        const GuessLimit& limit = *port.budget;
        const auto [found, made] =
            lowest_.try_emplace(std::tuple{limit.guesses, limit.block, limit.trust}, port.port);
        // Sets must be declared before the loop below, which looks for them by the budget's lowest
        // port, and before refer, which does the same.
        if (made) declare(limit, port.port);
        const BudgetRules budget{limit, found->second};
        // Every port that shares the budget is noted in its sets, not just the first.
        // fill_budget_set relies on this to find the budget that now holds a source carried over
        // under port 2222.
        for (auto& [name, shape] : layout_.budget_sets) {
            const auto set = budget_set_of(name);
            if (set && set->lowest_port == budget.sets) shape.ports.insert(port.port);
        }
        // The rules depend on policy and forwarding as well as on the budget, so one budget may
        // need several guess chains; the trust chain varies with forwarding alone.
        const std::string guess = guess_chain_name(budget.sets, port.policy, port.forward);
        if (!layout_.chains.contains(guess)) {
            // The port that names the budget logs its blocks.
            layout_.chains[guess] = guess_rules(budget, port.policy, port.forward,
                                                log_prefix(budget.sets), nflog_group_);
            refer(guess, budget);
        }
        const std::string trust = trust_chain_name(budget.sets, port.forward);
        // A trust time of zero means no trust: declare makes no Trusted sets then, and a trust
        // chain would have nothing to refer to.
        if (limit.trust > 0 && !layout_.chains.contains(trust)) {
            layout_.chains[trust] = trust_rules(budget, port.forward);
            refer(trust, budget);
        }
        return budget;
    }

    // The prefix of a block's record, as the port that names the budget has it.
    void name_blocks(std::uint16_t port, const std::string& prefix) {
        prefixes_.try_emplace(port, prefix);
    }

  private:
    // Throws if name_blocks has not given this port a prefix, so layout_of calls that before of.
    std::string log_prefix(std::uint16_t port) const { return prefixes_.at(port); }

    // Lists all the sets and the three counters of the budget for either kind of chain, without
    // looking at which of them its rules use.
    void refer(const std::string& chain, const BudgetRules& budget) {
        std::set<std::string>& refers = layout_.refers_to[chain];
        for (const auto& [name, shape] : layout_.budget_sets) {
            const auto set = budget_set_of(name);
            if (set && set->lowest_port == budget.sets) refers.insert(name);
        }
        for (const BudgetCount what :
             {BudgetCount::Blocked, BudgetCount::Blocks, BudgetCount::Untracked}) {
            refers.insert(counter_name(budget.sets, what));
        }
    }

    // Runs once for a budget, under the port that names it. Each kind of set is made for both
    // families, while the counters are shared by the two.
    void declare(const GuessLimit& limit, std::uint16_t port) {
        for (const BudgetCount what :
             {BudgetCount::Blocked, BudgetCount::Blocks, BudgetCount::Untracked}) {
            layout_.counters.insert(counter_name(port, what));
        }
        for (const bool ipv6 : {false, true}) {
            const auto add = [&](BudgetSet kind, std::uint64_t size, std::uint64_t timeout) {
                // The ports member is left empty here; of fills it for this port and for those
                // that join later.
                layout_.budget_sets[budget_set_name(kind, ipv6, port)] = {ipv6, kind, size, timeout,
                                                                          limit};
            };
            add(BudgetSet::Tracked, budget_sources, budget_window);
            add(BudgetSet::Guessing, budget_room, budget_window);
            // An entry here lives for the block time unless given its own, and a trusted one for
            // the trust time, while the counting sets use budget_window.
            add(BudgetSet::Blocked, budget_room, limit.block);
            if (limit.trust > 0) add(BudgetSet::Trusted, budget_sources, limit.trust);
        }
    }

    Layout& layout_;
    std::uint16_t nflog_group_;
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::uint16_t> lowest_;
    std::map<std::uint16_t, std::string> prefixes_;
};

}  // namespace

Layout layout_of(const WantedTable& wanted) {
    Layout layout;
    std::vector<const OpenPort*> open;
    for (const OpenPort& port : wanted.open) open.push_back(&port);
    // The lowest port names a shared set, whatever order the ports come in.
    std::sort(open.begin(), open.end(), [](auto* a, auto* b) { return a->port < b->port; });
    SourceSets allow(SourceList::Allow, layout);
    SourceSets exempt(SourceList::Exempt, layout);
    Budgets budgets(layout, wanted.nflog_group);
    for (const OpenPort* port : open) {
        PortRules rules{port->port,         port->policy, port->forward,
                        port->used_timeout, &port->audit, wanted.nflog_group};
        // This reference stays good while budgets.of adds entries for other chains below, since
        // inserting into a std::map moves no existing element.
        std::set<std::string>& refers = layout.refers_to[port_chain_name(port->port)];
        // An allow list gives a set of each family even when one has no addresses, so the rules
        // have both names to refer to. An exempt list differs: an empty family gets neither set
        // nor name.
        if (port->allow) {
            rules.allow = {allow.name(port->allow->ipv4, false, port->port),
                           allow.name(port->allow->ipv6, true, port->port)};
            refers.insert({rules.allow->first, rules.allow->second});
        }
        rules.exempt_loopback = port->exempt_loopback;
        if (!port->exempt.ipv4.empty()) {
            rules.exempt_ipv4 = exempt.name(port->exempt.ipv4, false, port->port);
            refers.insert(*rules.exempt_ipv4);
        }
        if (!port->exempt.ipv6.empty()) {
            rules.exempt_ipv6 = exempt.name(port->exempt.ipv6, true, port->port);
            refers.insert(*rules.exempt_ipv6);
        }
        // A port with a budget counts its wrong numbers as an audited one does.
        if (port->audit.level != Audit::None || port->budget) {
            for (const Counted what : {Counted::Admitted, Counted::Replayed, Counted::Refused}) {
                layout.counters.insert(counter_name(port->port, what));
                refers.insert(counter_name(port->port, what));
            }
        }
        // The limit goes with Audit::All alone; a budget brings the counters above but no limit.
        if (port->audit.level == Audit::All) {
            layout.limits.insert(audit_limit_name(port->port));
            refers.insert(audit_limit_name(port->port));
        }
        if (port->budget) {
            budgets.name_blocks(port->port, port->audit.blocked);
            rules.budget = budgets.of(*port);
            refers.insert(guess_chain_name(rules.budget->sets, port->policy, port->forward));
            if (rules.budget->limit.trust > 0) {
                refers.insert(trust_chain_name(rules.budget->sets, port->forward));
            }
        }
        layout.chains[port_chain_name(port->port)] = open_rules(rules);
        layout.dispatched.insert(port->port);
        if (port->forward) layout.forwarded.insert(port->port);
    }
    // Closed ports are dispatched too, but they take no sets, counters or limits, so their chains
    // get no entry in refers_to.
    for (const ClosedPort& port : wanted.closed) {
        layout.chains[port_chain_name(port.port)] = closed_rules(port.policy);
        layout.dispatched.insert(port.port);
        if (port.forward) layout.forwarded.insert(port.port);
    }
    return layout;
}

namespace {

// Ports 22 and 80 give "{ 22 : jump port_22, 80 : jump port_80 }". The chains named must exist by
// the time the command runs.
std::string map_elements(const std::set<std::uint16_t>& ports) {
    std::vector<std::string> elements;
    elements.reserve(ports.size());
    for (const std::uint16_t port : ports) {
        elements.push_back(fmt::format("{} : jump {}", port, port_chain_name(port)));
    }
    return fmt::format("{{ {} }}", fmt::join(elements, ", "));
}

}  // namespace

void add_source_set(Batch& batch, const std::string& name, const Layout::SourceSet& set) {
    batch.add("add set {} {} {{ type {}; flags interval; }}", table, name,
              set.ipv6 ? "ipv6_addr" : "ipv4_addr");
}
// An empty set needs no command, and nft does not accept an empty element list.
void fill_source_set(Batch& batch, const std::string& name, const Layout::SourceSet& set) {
    if (set.elements.empty()) return;
    batch.add("add element {} {} {{ {} }}", table, name, fmt::join(set.elements, ", "));
}
// The dynamic flag lets rules add entries as packets arrive, and the timeout flag lets an entry
// carry its own time in place of the set's.
void add_budget_set(Batch& batch, const std::string& name, const Layout::BudgetSetShape& set) {
    batch.add("add set {} {} {{ type {}; size {}; flags dynamic,timeout; timeout {}s; }}", table,
              name, set.ipv6 ? "ipv6_addr" : "ipv4_addr", set.size, set.timeout);
}

void fill_budget_set(Batch& batch, const std::string& name, const Layout::BudgetSetShape& set,
                     const Carried& carried) {
    // Guessing sets start empty. Tracked and Blocked sets are both filled from the blocked
    // sources, and Trusted sets from the trusted ones.
    if (set.kind == BudgetSet::Guessing) return;
    const bool trusted = set.kind == BudgetSet::Trusted;
    const std::uint64_t longest = trusted ? set.limit.trust : set.limit.block;
    std::map<std::string, std::uint64_t> left;
    for (const HeldSource& source : trusted ? carried.trusted : carried.blocked) {
        // The port under which the source was held must be one that shares this budget; a source
        // whose port has left it is dropped here.
        if (source.ipv6 != set.ipv6 || source.seconds_left == 0 ||
            !set.ports.contains(source.budget)) {
            continue;
        }
        // Shared budgets can bring one address several times, and the longest time wins. Each time
        // is first cut to the present limit: with a block of 600 seconds, copies with 900 and 200
        // left give 600.
        std::uint64_t& seconds = left[source.address];
        seconds = std::max(seconds, std::min(source.seconds_left, longest));
    }
    std::vector<std::pair<std::uint64_t, std::string>> by_time;
    by_time.reserve(left.size());
    for (const auto& [address, seconds] : left) by_time.emplace_back(seconds, address);
    // Longest time first, so the cut to budget_sources drops the sources that would have run out
    // soonest.
    std::sort(by_time.rbegin(), by_time.rend());
    if (by_time.size() > budget_sources) by_time.resize(budget_sources);
    if (by_time.empty()) return;
    std::vector<std::string> elements;
    elements.reserve(by_time.size());
    for (const auto& [seconds, address] : by_time) {
        elements.push_back(fmt::format("{} timeout {}s", address, seconds));
    }
    batch.add("add element {} {} {{ {} }}", table, name, fmt::join(elements, ", "));
}

// Rules are appended one by one, so the chain holds them in the order of the vector, which is the
// order the kernel tries them in.
void add_rules(Batch& batch, const std::string& chain, const std::vector<std::string>& rules) {
    for (const std::string& rule : rules) batch.add("add rule {} {} {}", table, chain, rule);
}
void fill_map(Batch& batch, const Dispatcher& dispatcher, const std::set<std::uint16_t>& ports) {
    if (!ports.empty())
        batch.add("add element {} {} {}", table, dispatcher.map, map_elements(ports));
}

// Compares whole names, so a port chain gives a null pointer, which the caller must check for.
const Dispatcher* dispatcher_of_chain(std::string_view chain) {
    for (const Dispatcher* dispatcher : {&input_dispatcher, &forward_dispatcher}) {
        if (dispatcher->chain == chain) return dispatcher;
    }
    return nullptr;
}
const Dispatcher* dispatcher_of_map(std::string_view map) {
    for (const Dispatcher* dispatcher : {&input_dispatcher, &forward_dispatcher}) {
        if (dispatcher->map == map) return dispatcher;
    }
    return nullptr;
}

}  // namespace halvoran
