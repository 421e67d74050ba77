#include "daemon/nftables/table_plan.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/nftables/budget_chains.h"
#include "daemon/nftables/layout.h"
#include "daemon/nftables/port_chain.h"
#include "daemon/nftables/sets.h"

namespace halvoran {
namespace {

// What the wanted table implies, object by object.
struct Layout {
    struct SourceSet {
        bool ipv6;
        std::vector<std::string> elements;
    };
    // A budget's set: its family, what it holds, and how long an entry lives unless a rule says
    // otherwise.
    struct BudgetSetShape {
        bool ipv6;
        BudgetSet kind;
        std::uint64_t size;
        std::uint64_t timeout;
        GuessLimit limit;  // of the budget it belongs to
    };
    std::map<std::string, SourceSet> source_sets;
    std::map<std::string, BudgetSetShape> budget_sets;
    std::map<std::string, std::vector<std::string>> chains;  // port chains by name, with rules
    // The objects that each port chain refers to besides the sequence sets.
    std::map<std::string, std::set<std::string>> refers_to;
    std::set<std::string> counters;
    std::set<std::string> limits;
    std::set<std::uint16_t> dispatched;
    std::set<std::uint16_t> forwarded;
};

// Ports with the same list of sources share one set of each family, named after the lowest.
class SourceSets {
  public:
    SourceSets(SourceList list, Layout& layout) : list_(list), layout_(layout) {}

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

    BudgetRules of(const OpenPort& port) {
        const GuessLimit& limit = *port.budget;
        const auto [found, made] =
            lowest_.try_emplace(std::tuple{limit.guesses, limit.block, limit.trust}, port.port);
        if (made) declare(limit, port.port);
        const BudgetRules budget{limit, found->second};
        const std::string guess = guess_chain_name(budget.sets, port.policy, port.forward);
        if (!layout_.chains.contains(guess)) {
            // The port that names the budget logs its blocks.
            layout_.chains[guess] = guess_rules(budget, port.policy, port.forward,
                                                log_prefix(budget.sets), nflog_group_);
            refer(guess, budget);
        }
        const std::string trust = trust_chain_name(budget.sets, port.forward);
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
    std::string log_prefix(std::uint16_t port) const { return prefixes_.at(port); }

    void refer(const std::string& chain, const BudgetRules& budget) {
        std::set<std::string>& refers = layout_.refers_to[chain];
        for (const auto& [name, shape] : layout_.budget_sets) {
            if (name.ends_with(fmt::format("_{}", budget.sets))) refers.insert(name);
        }
        for (const BudgetCount what :
             {BudgetCount::Blocked, BudgetCount::Blocks, BudgetCount::Untracked}) {
            refers.insert(counter_name(budget.sets, what));
        }
    }

    void declare(const GuessLimit& limit, std::uint16_t port) {
        for (const BudgetCount what :
             {BudgetCount::Blocked, BudgetCount::Blocks, BudgetCount::Untracked}) {
            layout_.counters.insert(counter_name(port, what));
        }
        for (const bool ipv6 : {false, true}) {
            const auto add = [&](BudgetSet kind, std::uint64_t size, std::uint64_t timeout) {
                layout_.budget_sets[budget_set_name(kind, ipv6, port)] = {ipv6, kind, size, timeout,
                                                                          limit};
            };
            add(BudgetSet::Tracked, budget_sources, budget_window);
            add(BudgetSet::Guessing, budget_room, budget_window);
            add(BudgetSet::Blocked, budget_room, limit.block);
            if (limit.trust > 0) add(BudgetSet::Trusted, budget_sources, limit.trust);
        }
    }

    Layout& layout_;
    std::uint16_t nflog_group_;
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::uint16_t> lowest_;
    std::map<std::uint16_t, std::string> prefixes_;
};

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
        std::set<std::string>& refers = layout.refers_to[port_chain_name(port->port)];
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
    for (const ClosedPort& port : wanted.closed) {
        layout.chains[port_chain_name(port.port)] = closed_rules(port.policy);
        layout.dispatched.insert(port.port);
        if (port.forward) layout.forwarded.insert(port.port);
    }
    return layout;
}

class Batch {
  public:
    template <typename... Args>
    void add(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(text_), format, std::forward<Args>(args)...);
        text_ += '\n';
    }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

std::string map_elements(const std::set<std::uint16_t>& ports) {
    std::vector<std::string> elements;
    for (const std::uint16_t port : ports) {
        elements.push_back(fmt::format("{} : jump {}", port, port_chain_name(port)));
    }
    return fmt::format("{{ {} }}", fmt::join(elements, ", "));
}

void add_source_set(Batch& batch, const std::string& name, const Layout::SourceSet& set) {
    batch.add("add set {} {} {{ type {}; flags interval; }}", table, name,
              set.ipv6 ? "ipv6_addr" : "ipv4_addr");
}
void fill_source_set(Batch& batch, const std::string& name, const Layout::SourceSet& set) {
    if (set.elements.empty()) return;
    batch.add("add element {} {} {{ {} }}", table, name, fmt::join(set.elements, ", "));
}
void add_budget_set(Batch& batch, const std::string& name, const Layout::BudgetSetShape& set) {
    batch.add("add set {} {} {{ type {}; size {}; flags dynamic,timeout; timeout {}s; }}", table,
              name, set.ipv6 ? "ipv6_addr" : "ipv4_addr", set.size, set.timeout);
}

// A table made anew keeps the sources blocked and trusted before, as far as the budget's room and
// times allow, each the longest time it had left in any budget. A blocked source is counted too
// for as long as it is blocked, as the budget keeps it.
void fill_budget_set(Batch& batch, const std::string& name, const Layout::BudgetSetShape& set,
                     const Carried& carried) {
    if (set.kind == BudgetSet::Guessing) return;
    const bool trusted = set.kind == BudgetSet::Trusted;
    const std::uint64_t longest = trusted ? set.limit.trust : set.limit.block;
    std::map<std::string, std::uint64_t> left;
    for (const HeldSource& source : trusted ? carried.trusted : carried.blocked) {
        if (source.ipv6 != set.ipv6 || source.seconds_left == 0) continue;
        std::uint64_t& seconds = left[source.address];
        seconds = std::max(seconds, std::min(source.seconds_left, longest));
    }
    std::vector<std::pair<std::uint64_t, std::string>> by_time;
    for (const auto& [address, seconds] : left) by_time.emplace_back(seconds, address);
    std::sort(by_time.rbegin(), by_time.rend());
    if (by_time.size() > budget_sources) by_time.resize(budget_sources);
    if (by_time.empty()) return;
    std::vector<std::string> elements;
    for (const auto& [seconds, address] : by_time) {
        elements.push_back(fmt::format("{} timeout {}s", address, seconds));
    }
    batch.add("add element {} {} {{ {} }}", table, name, fmt::join(elements, ", "));
}

void add_rules(Batch& batch, const std::string& chain, const std::vector<std::string>& rules) {
    for (const std::string& rule : rules) batch.add("add rule {} {} {}", table, chain, rule);
}
void fill_map(Batch& batch, const Dispatcher& dispatcher, const std::set<std::uint16_t>& ports) {
    if (!ports.empty())
        batch.add("add element {} {} {}", table, dispatcher.map, map_elements(ports));
}

// The numbers once each, with the longest time any copy has left (or `timeout` for all); none
// that has run out.
std::vector<Number> live_once(const std::vector<Number>& numbers,
                              std::optional<std::uint64_t> timeout_for_all = std::nullopt) {
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint64_t> longest;
    for (const Number& number : numbers) {
        const std::uint64_t left = timeout_for_all.value_or(number.timeout);
        if (left == 0) continue;
        std::uint64_t& timeout = longest[{number.port, number.seq}];
        timeout = std::max(timeout, left);
    }
    std::vector<Number> once;
    for (const auto& [key, timeout] : longest) once.push_back({key.first, key.second, timeout});
    return once;
}

std::vector<Number> all_live(const WantedTable& wanted) {
    std::vector<Number> live;
    for (const OpenPort& port : wanted.open) {
        live.insert(live.end(), port.live.begin(), port.live.end());
    }
    return live;
}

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

}  // namespace

std::string plan_table(const WantedTable& wanted, const Carried& carried, bool replace) {
    WantedTable all = wanted;
    all.closed.insert(all.closed.end(), carried.left_closed.begin(), carried.left_closed.end());
    const Layout layout = layout_of(all);
    const std::vector<Number> used = live_once(carried.used);
    const std::uint64_t size = sequence_set_size(all, used.size());

    Batch batch;
    if (replace) batch.add("delete table {}", table);
    batch.add("add table {}{}", table, all.owned ? " { flags owner, persist; }" : "");
    batch.add("add set {} {} {}", table, valid_set, sequence_set_definition(size));
    batch.add("add set {} {} {}", table, invalidated_set, sequence_set_definition(size));
    if (!used.empty())
        batch.add("add element {} {} {}", table, invalidated_set, element_list(used));
    for (const std::string& name : layout.counters) {
        const auto values = carried.counters.find(name);
        if (values == carried.counters.end()) {
            batch.add("add counter {} {}", table, name);
        } else {
            batch.add("add counter {} {} {{ packets {} bytes {}; }}", table, name,
                      values->second.packets, values->second.bytes);
        }
    }
    for (const std::string& name : layout.limits) {
        batch.add("add limit {} {} {{ {}; }}", table, name, audit_limit);
    }
    for (const auto& [name, set] : layout.source_sets) {
        add_source_set(batch, name, set);
        fill_source_set(batch, name, set);
    }
    for (const auto& [name, shape] : layout.budget_sets) {
        add_budget_set(batch, name, shape);
        fill_budget_set(batch, name, shape, carried);
    }
    for (const Dispatcher* dispatcher : {&input_dispatcher, &forward_dispatcher}) {
        batch.add("add chain {} {} {}", table, dispatcher->chain, dispatcher->definition);
        batch.add("add map {} {} {{ {}; }}", table, dispatcher->map, dispatch_map_type);
    }
    // Every chain before any rule, as a rule may jump to another chain.
    for (const auto& [name, rules] : layout.chains) batch.add("add chain {} {}", table, name);
    for (const auto& [name, rules] : layout.chains) add_rules(batch, name, rules);
    if (const auto live = all_live(all); !live.empty()) {
        batch.add("add element {} {} {}", table, valid_set, element_list(live));
    }
    // Elements that jump to a chain come after the chain.
    fill_map(batch, input_dispatcher, layout.dispatched);
    fill_map(batch, forward_dispatcher, layout.forwarded);
    for (const Dispatcher* dispatcher : {&input_dispatcher, &forward_dispatcher}) {
        batch.add("add rule {} {} {}", table, dispatcher->chain, dispatcher->rule);
    }
    return batch.take();
}

std::vector<ClosedPort> ports_left_closed(const TableSnapshot& snapshot,
                                          const WantedTable& wanted) {
    std::set<std::uint16_t> known(wanted.removed.begin(), wanted.removed.end());
    for (const OpenPort& port : wanted.open) known.insert(port.port);
    for (const ClosedPort& port : wanted.closed) known.insert(port.port);
    const std::set<std::uint16_t> forwarded = dispatched_ports(snapshot, forward_dispatcher.map);
    std::vector<ClosedPort> closed;
    for (const std::uint16_t port : dispatched_ports(snapshot, input_dispatcher.map)) {
        if (known.contains(port)) continue;
        const auto chain = snapshot.objects.find({"chain", port_chain_name(port)});
        if (chain == snapshot.objects.end()) continue;
        if (const auto policy = closed_policy(chain->second)) {
            closed.push_back({port, *policy, forwarded.contains(port)});
        }
    }
    return closed;
}

std::optional<Repair> plan_repair(const WantedTable& wanted,
                                  const std::vector<ObjectKey>& differing,
                                  const TableSnapshot& reference, const TableSnapshot& current) {
    const Layout layout = layout_of(wanted);
    const auto held = [&](const ObjectKey& key) -> const nlohmann::json* {
        const auto found = current.objects.find(key);
        return found == current.objects.end() ? nullptr : &found->second;
    };
    const auto made = [&](const ObjectKey& key) -> const nlohmann::json* {
        const auto found = reference.objects.find(key);
        return found == reference.objects.end() ? nullptr : &found->second;
    };

    Repair repair;
    std::set<std::string> maps_to_fill;    // flushed when held, then filled
    std::set<std::string> chains_to_fill;  // port and base chains: flushed when held, then filled
    std::vector<ObjectKey> to_delete;      // after the chains that refer to them are flushed
    std::set<std::string> sets_to_fill;    // source sets: flushed when held, then filled
    std::set<std::string> sets_to_make;    // source sets made (anew)
    std::set<ObjectKey> objects_to_make;   // counters and limits made (anew)
    const auto rewrite_users = [&](const std::string& object) {
        for (const auto& [chain, refers] : layout.refers_to) {
            if (refers.contains(object)) chains_to_fill.insert(chain);
        }
    };

    for (const ObjectKey& key : differing) {
        const nlohmann::json* now = held(key);
        const nlohmann::json* before = made(key);
        const bool declared_alike = now && before && same_declaration(*now, *before);
        // The kernel fills these sets itself, so a table made anew, which carries what they
        // hold, is what restores them.
        if (key.kind == "table" ||
            (key.kind == "set" &&
             (key.name == valid_set || key.name == invalidated_set || budget_set_of(key.name)))) {
            return std::nullopt;
        }
        if (key.kind == "chain" && dispatcher_of_chain(key.name)) {
            if (!declared_alike) return std::nullopt;
            repair.findings.push_back(
                fmt::format("chain {} does not hold its one rule alone", key.name));
            chains_to_fill.insert(key.name);
            continue;
        }
        if (key.kind == "map" && dispatcher_of_map(key.name)) {
            if (now && before && !declared_alike) return std::nullopt;
            repair.findings.push_back(now ? fmt::format("map {} holds other elements", key.name)
                                          : fmt::format("map {} is missing", key.name));
            maps_to_fill.insert(key.name);
            continue;
        }
        const bool wanted_chain = key.kind == "chain" && layout.chains.contains(key.name);
        const bool wanted_set = key.kind == "set" && layout.source_sets.contains(key.name);
        const bool wanted_counter = key.kind == "counter" && layout.counters.contains(key.name);
        const bool wanted_limit = key.kind == "limit" && layout.limits.contains(key.name);
        if (!wanted_chain && !wanted_set && !wanted_counter && !wanted_limit) {
            if (!now) continue;  // gone again already
            repair.findings.push_back(fmt::format("{} does not belong", describe(key)));
            if (key.kind == "chain") chains_to_fill.insert(key.name);  // flushed, then deleted
            to_delete.push_back(key);
            continue;
        }
        if (!now) {
            repair.findings.push_back(fmt::format("{} is missing", describe(key)));
        } else if (wanted_chain) {
            const auto rules = before ? foreign_rules(*before, *now) : std::vector<std::string>{};
            for (const std::string& rule : rules) {
                repair.findings.push_back(
                    fmt::format("chain {} holds a rule that does not belong: {}", key.name, rule));
            }
            if (rules.empty()) {
                repair.findings.push_back(
                    fmt::format("chain {} lacks rules or holds them otherwise", key.name));
            }
        } else if (declared_alike) {
            repair.findings.push_back(fmt::format("{} holds other elements", describe(key)));
        } else {
            repair.findings.push_back(fmt::format("{} is declared otherwise", describe(key)));
        }
        if (wanted_chain) {
            chains_to_fill.insert(key.name);
        } else if (wanted_set) {
            if (now && !declared_alike) {
                rewrite_users(key.name);
                to_delete.push_back(key);
            }
            if (!now || !declared_alike) sets_to_make.insert(key.name);
            sets_to_fill.insert(key.name);
        } else {
            if (now) {  // a limit declared otherwise
                rewrite_users(key.name);
                to_delete.push_back(key);
            }
            objects_to_make.insert(key);
        }
    }

    Batch batch;
    for (const std::string& map : maps_to_fill) {
        if (held({"map", map})) batch.add("flush map {} {}", table, map);
    }
    for (const std::string& chain : chains_to_fill) {
        if (held({"chain", chain})) batch.add("flush chain {} {}", table, chain);
    }
    // Every rule and element that could refer to them is gone by now.
    for (const ObjectKey& key : to_delete) batch.add("delete {} {} {}", key.kind, table, key.name);
    for (const ObjectKey& key : objects_to_make) {
        if (key.kind == "limit") {
            batch.add("add limit {} {} {{ {}; }}", table, key.name, audit_limit);
        } else {
            batch.add("add counter {} {}", table, key.name);
        }
    }
    for (const std::string& name : sets_to_fill) {
        const Layout::SourceSet& set = layout.source_sets.at(name);
        if (sets_to_make.contains(name)) {
            add_source_set(batch, name, set);
        } else {
            batch.add("flush set {} {}", table, name);
        }
        fill_source_set(batch, name, set);
    }
    for (const std::string& map : maps_to_fill) {
        if (!held({"map", map}))
            batch.add("add map {} {} {{ {}; }}", table, map, dispatch_map_type);
    }
    for (const std::string& chain : chains_to_fill) {
        if (layout.chains.contains(chain) && !held({"chain", chain})) {
            batch.add("add chain {} {}", table, chain);
        }
    }
    for (const std::string& chain : chains_to_fill) {
        if (const auto wanted_rules = layout.chains.find(chain);
            wanted_rules != layout.chains.end()) {
            add_rules(batch, chain, wanted_rules->second);
        } else if (const Dispatcher* dispatcher = dispatcher_of_chain(chain)) {
            batch.add("add rule {} {} {}", table, chain, dispatcher->rule);
        }
    }
    for (const std::string& map : maps_to_fill) {
        const Dispatcher* dispatcher = dispatcher_of_map(map);
        fill_map(batch, *dispatcher,
                 dispatcher == &input_dispatcher ? layout.dispatched : layout.forwarded);
    }
    repair.batch = batch.take();
    for (const std::string& map : maps_to_fill) repair.objects.push_back({"map", map});
    for (const std::string& chain : chains_to_fill) repair.objects.push_back({"chain", chain});
    for (const std::string& set : sets_to_fill) repair.objects.push_back({"set", set});
    repair.objects.insert(repair.objects.end(), to_delete.begin(), to_delete.end());
    repair.objects.insert(repair.objects.end(), objects_to_make.begin(), objects_to_make.end());
    return repair;
}

std::string plan_number_fixes(const NumberFixes& fixes) {
    Batch batch;
    // Once each: the kernel refuses to delete an element twice in one transaction.
    if (std::vector<Number> foreign = live_once(fixes.foreign_valid, 1); !foreign.empty()) {
        // Added first with a short life, so that deleting them never fails for an element that
        // ran out in between.
        batch.add("add element {} {} {}", table, valid_set, element_list(foreign));
        batch.add("delete element {} {} {}", table, valid_set, key_list(foreign));
    }
    if (const auto lost = live_once(fixes.lost_valid); !lost.empty()) {
        batch.add("add element {} {} {}", table, valid_set, element_list(lost));
    }
    if (const auto used = live_once(fixes.lost_used); !used.empty()) {
        batch.add("add element {} {} {}", table, invalidated_set, element_list(used));
    }
    return batch.take();
}

}  // namespace halvoran
