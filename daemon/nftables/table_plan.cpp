#include "daemon/nftables/table_plan.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/nftables/port_chain.h"
#include "daemon/nftables/sets.h"

namespace halvoran {
namespace {

constexpr std::string_view table = "inet halvoran";

// A base chain whose one rule sends each port's traffic through a verdict map to the port's
// chain.
struct BaseChain {
    const Dispatcher& dispatcher;
    std::string_view hook;        // the declaration as nft lists it back: priority as a number
    std::string_view definition;  // as "add chain" takes it
};

const BaseChain input_chain{input_dispatcher, "type filter hook input priority 20; policy accept;",
                            "{ type filter hook input priority filter + 20; policy accept; }"};
const BaseChain forward_chain{forward_dispatcher,
                              "type filter hook forward priority 20; policy accept;",
                              "{ type filter hook forward priority filter + 20; policy accept; }"};

const ListedChain* find_chain(const TableState& state, const std::string& name) {
    const auto chain = state.chains.find(name);
    return chain == state.chains.end() ? nullptr : &chain->second;
}

const ListedMap* find_map(const TableState& state, std::string_view name) {
    const auto map = state.maps.find(std::string(name));
    return map == state.maps.end() ? nullptr : &map->second;
}

const SetProperties* find_set(const TableState& state, const std::string& name) {
    const auto set = state.sets.find(name);
    return set == state.sets.end() ? nullptr : &set->second;
}

std::string describe(const SetProperties& set) {
    const auto value = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("?"); };
    return fmt::format("typeof {}, size {}, timeout {}s, gc-interval {}s",
                       set.type_of.value_or("?"), value(set.size), value(set.timeout),
                       value(set.gc_interval));
}

class Planner {
  public:
    Planner(const TableState& state, const CarriedElements& carried)
        : state_(state), carried_(carried) {}

    TablePlan plan(const WantedTable& wanted) {
        if (!state_.exists) find("table inet halvoran is missing");
        add("add table {}{}", table, wanted.owned ? " { flags owner, persist; }" : "");
        for (const OpenPort& port : wanted.open) know(port.port, port.forward);
        for (const ClosedPort& port : wanted.closed) know(port.port, port.forward);
        removed_.insert(wanted.removed.begin(), wanted.removed.end());
        known_.insert(wanted.removed.begin(), wanted.removed.end());
        // The maps are emptied before any port's chain goes: an element that jumps to a chain
        // keeps it from being deleted.
        prepare(input_);
        prepare(forward_);
        for (const std::uint16_t port : wanted.removed) remove_port(port);
        for (const OpenPort& port : wanted.open) {
            const auto rules = open_rules(
                {port.port, port.policy, port.audit, port.allow.has_value(), wanted.nflog_group});
            empty_chain(port.port, rules);
            open_sets(port);
            audit_objects(port.port, port.audit);
            allow_sets(port.port, port.allow);
            fill_chain(port.port, rules);
        }
        for (const ClosedPort& port : wanted.closed) {
            const auto rules = closed_rules(port.policy);
            empty_chain(port.port, rules);
            fill_chain(port.port, rules);
        }
        // Elements that jump to a chain come after the chain.
        finish(input_);
        finish(forward_);
        return std::move(plan_);
    }

  private:
    template <typename... Args>
    void add(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(plan_.batch), format, std::forward<Args>(args)...);
        plan_.batch += '\n';
    }

    // A missing table implies every other finding; it is the one worth telling.
    template <typename... Args>
    void find(fmt::format_string<Args...> format, Args&&... args) {
        if (state_.exists || plan_.findings.empty()) {
            plan_.findings.push_back(fmt::format(format, std::forward<Args>(args)...));
        }
    }

    // A base chain, its map, and the ports it must dispatch.
    struct Dispatch {
        explicit Dispatch(const BaseChain& chain) : base(chain) {}

        const BaseChain& base;
        std::set<std::uint16_t> wanted;
        std::vector<std::uint64_t> rules;  // handles of its dispatch rules that stay
        bool chain_made = false;           // made anew: it holds no rule
        bool map_made = false;             // made anew: it holds no element
        std::set<std::uint16_t> listed;    // ports its map sends to their own chains
        std::set<std::string> keys;        // every key of its map
        std::set<std::uint16_t> by_rule;   // ports that a rule of an earlier version dispatched
    };

    void know(std::uint16_t port, bool forward) {
        known_.insert(port);
        input_.wanted.insert(port);
        if (forward) forward_.wanted.insert(port);
    }

    // Brings the base chain to its one dispatch rule and the map to its declaration, and
    // empties the map for the elements that finish() adds.
    void prepare(Dispatch& dispatch) {
        const BaseChain& base = dispatch.base;
        const std::string chain(base.dispatcher.chain);
        const std::string_view map_name = base.dispatcher.map;
        const ListedChain* listed = find_chain(state_, chain);
        if (!listed) {
            find("chain {} is missing", chain);
            add("add chain {} {} {}", table, chain, base.definition);
            dispatch.chain_made = true;
        } else {
            const bool remade = listed->hook != base.hook;
            if (remade) find("chain {} is declared as \"{}\"", chain, listed->hook.value_or(""));
            for (const ListedRule& rule : listed->rules) {
                if (rule.text == base.dispatcher.rule) {
                    dispatch.rules.push_back(rule.handle);
                    continue;
                }
                if (const auto port = rule_dispatched_port(base.dispatcher, rule.text)) {
                    dispatch.by_rule.insert(*port);
                } else {
                    find("chain {} holds a rule that does not belong: {}", chain, rule.text);
                }
                if (!remade) add("delete rule {} {} handle {}", table, chain, rule.handle);
            }
            if (dispatch.rules.size() > 1) {
                find("chain {} holds its dispatch rule {} times", chain, dispatch.rules.size());
            }
            if (remade) {
                add("flush chain {} {}", table, chain);
                add("delete chain {} {}", table, chain);
                add("add chain {} {} {}", table, chain, base.definition);
                dispatch.chain_made = true;
                dispatch.rules.clear();
            }
            for (std::size_t extra = 1; extra < dispatch.rules.size(); ++extra) {
                add("delete rule {} {} handle {}", table, chain, dispatch.rules[extra]);
            }
            dispatch.rules.resize(std::min<std::size_t>(dispatch.rules.size(), 1));
        }

        const ListedMap* map = find_map(state_, map_name);
        if (map && map->type != dispatch_map_type) {
            find("map {} is declared as \"{}\"", map_name, map->type.value_or(""));
            // A rule that looks the map up keeps it from being deleted.
            for (const std::uint64_t handle : dispatch.rules) {
                add("delete rule {} {} handle {}", table, chain, handle);
            }
            dispatch.rules.clear();
            add("delete map {} {}", table, map_name);
            map = nullptr;
        } else if (!map) {
            find("map {} is missing", map_name);
        }
        if (!map) {
            add("add map {} {} {{ {}; }}", table, map_name, dispatch_map_type);
            dispatch.map_made = true;
            return;
        }
        for (const auto& [key, verdict] : map->elements.value_or(ListedElements{})) {
            dispatch.keys.insert(key);
            if (const auto port = dispatched_port(key, verdict)) {
                dispatch.listed.insert(*port);
            } else {
                find("map {} holds an element that does not belong: {} : {}", map_name, key,
                     verdict);
            }
        }
        add("flush map {} {}", table, map_name);
    }

    // Fills the map with an element for every wanted port, and for every port that an earlier
    // run left dispatched, and gives the chain its rule when it lacks one.
    void finish(Dispatch& dispatch) {
        const std::string_view chain = dispatch.base.dispatcher.chain;
        const std::string_view map_name = dispatch.base.dispatcher.map;
        std::set<std::uint16_t> ports = dispatch.wanted;
        for (const std::uint16_t port : dispatch.listed) {
            if (!known_.contains(port)) {
                ports.insert(port);
            } else if (!dispatch.wanted.contains(port) && !removed_.contains(port)) {
                find("map {} dispatches port {}", map_name, port);
            }
        }
        for (const std::uint16_t port : dispatch.by_rule) {
            if (!known_.contains(port)) ports.insert(port);
        }
        if (!dispatch.map_made) {
            for (const std::uint16_t port : dispatch.wanted) {
                if (!dispatch.keys.contains(std::to_string(port))) {
                    find("map {} does not dispatch port {}", map_name, port);
                }
            }
        }
        if (!ports.empty()) {
            std::string elements;
            for (const std::uint16_t port : ports) {
                if (!elements.empty()) elements += ", ";
                elements += fmt::format("{} : {}", port, dispatch_verdict(port));
            }
            add("add element {} {} {{ {} }}", table, map_name, elements);
        }
        if (dispatch.rules.empty()) {
            // A chain or map made anew accounts for the missing rule already.
            if (!dispatch.chain_made && !dispatch.map_made) {
                find("chain {} does not dispatch through map {}", chain, map_name);
            }
            add("add rule {} {} {}", table, chain, dispatch.base.dispatcher.rule);
        }
    }

    void remove_port(std::uint16_t port) {
        const std::string name = port_chain_name(port);
        if (find_chain(state_, name)) {
            add("flush chain {} {}", table, name);
            add("delete chain {} {}", table, name);
        }
        for (const std::string& set : {valid_set_name(port), invalidated_set_name(port)}) {
            if (find_set(state_, set)) add("delete set {} {}", table, set);
        }
        audit_objects(port, Audit::None);
        allow_sets(port, std::nullopt);
    }

    // The counters of an audited port stay as long as it is audited: they count since the
    // table was made. The limit of `all` is made anew when it differs. Objects that the port's
    // rules no longer use go (the chain is emptied before).
    void audit_objects(std::uint16_t port, Audit audit) {
        for (const Counted what : {Counted::Admitted, Counted::Replayed, Counted::Refused}) {
            const std::string name = counter_name(port, what);
            const bool listed = state_.counters.contains(name);
            if (audit != Audit::None && !listed) {
                find("counter {} is missing", name);
                add("add counter {} {}", table, name);
            } else if (audit == Audit::None && listed) {
                add("delete counter {} {}", table, name);
            }
        }
        const std::string name = audit_limit_name(port);
        const auto listed = state_.limits.find(name);
        const bool declared = listed != state_.limits.end() && listed->second == audit_limit;
        if (audit == Audit::All && !declared) {
            if (listed == state_.limits.end()) {
                find("limit {} is missing", name);
            } else {
                find("limit {} is \"{}\"", name, listed->second);
                add("delete limit {} {}", table, name);
            }
            add("add limit {} {} {{ {}; }}", table, name, audit_limit);
        } else if (audit != Audit::All && listed != state_.limits.end()) {
            add("delete limit {} {}", table, name);
        }
    }

    // The port's interval sets of the sources that may knock, emptied and filled; none when
    // everybody may.
    void allow_sets(std::uint16_t port, const std::optional<AllowedSources>& allow) {
        for (const bool ipv6 : {false, true}) {
            const std::string name = allow_set_name(port, ipv6);
            const SetProperties* listed = find_set(state_, name);
            if (!allow) {
                if (listed) add("delete set {} {}", table, name);
                continue;
            }
            const std::string type = ipv6 ? "ipv6_addr" : "ipv4_addr";
            const std::vector<std::string>& wanted = ipv6 ? allow->ipv6 : allow->ipv4;
            if (listed && listed->type == type && listed->flags == "interval") {
                if (const auto held = state_.addresses.find(name);
                    held != state_.addresses.end() &&
                    std::set(held->second.begin(), held->second.end()) !=
                        std::set(wanted.begin(), wanted.end())) {
                    find("set {} holds other sources than the allowed ones", name);
                }
                add("flush set {} {}", table, name);
            } else {
                if (listed) {
                    find("set {} is declared otherwise", name);
                    add("delete set {} {}", table, name);
                } else {
                    find("set {} is missing", name);
                }
                add("add set {} {} {{ type {}; flags interval; }}", table, name, type);
            }
            if (!wanted.empty()) {
                add("add element {} {} {{ {} }}", table, name,
                    fmt::format("{}", fmt::join(wanted, ", ")));
            }
        }
    }

    // Compares the port's chain with its expected rules, and empties it (making it if needed).
    // It is emptied first: nft refuses to delete a set that a rule refers to, and the whole
    // transaction keeps every packet from seeing the chain half-written.
    void empty_chain(std::uint16_t port, const std::vector<std::string>& expected) {
        const std::string name = port_chain_name(port);
        if (const ListedChain* listed = find_chain(state_, name)) {
            compare_rules(name, *listed, expected);
        } else {
            find("chain {} is missing", name);
        }
        add("add chain {} {}", table, name);
        add("flush chain {} {}", table, name);
    }

    void compare_rules(const std::string& name, const ListedChain& listed,
                       const std::vector<std::string>& expected) {
        std::vector<std::string> actual;
        for (const ListedRule& rule : listed.rules) actual.push_back(rule.text);
        if (actual == expected) return;
        if (actual.empty()) return find("chain {} is empty", name);
        bool told = false;
        for (const std::string& rule : actual) {
            if (std::ranges::find(expected, rule) == expected.end()) {
                find("chain {} holds a rule that does not belong: {}", name, rule);
                told = true;
            }
        }
        for (const std::string& rule : expected) {
            if (std::ranges::find(actual, rule) == actual.end()) {
                find("chain {} lacks the rule \"{}\"", name, rule);
                told = true;
            }
        }
        if (!told) find("chain {} holds its rules in another order or twice", name);
    }

    void fill_chain(std::uint16_t port, const std::vector<std::string>& rules) {
        for (const std::string& rule : rules) {
            add("add rule {} {} {}", table, port_chain_name(port), rule);
        }
    }

    void open_sets(const OpenPort& port) {
        const SetProperties wanted = sequence_set(port.size, port.timeout);
        const std::string valid = valid_set_name(port.port);
        const std::string invalidated = invalidated_set_name(port.port);
        // The valid set is emptied either way: numbers of keys that are gone must not open
        // the port, and the live ones follow below.
        if (!set(valid, wanted)) add("flush set {} {}", table, valid);
        // A set made anew holds the used numbers that are still live on top of what the
        // wanted size allows for: a set sized for fewer keys than before would be full, and
        // nftables would refuse the whole transaction.
        const auto used = carried_.find(invalidated);
        const std::vector<Element> no_numbers;
        const std::vector<Element>& carried = used == carried_.end() ? no_numbers : used->second;
        SetProperties room = wanted;
        room.size = *wanted.size + carried.size();
        if (set(invalidated, wanted, room) && !carried.empty()) {
            add("add element {} {} {}", table, invalidated, element_list(carried));
        }
        if (!port.live.empty()) {
            add("add element {} {} {}", table, valid, element_list(port.live));
        }
    }

    // Makes the set, as `made`, when it is missing or does not serve as `wanted`; true when it
    // was made.
    bool set(const std::string& name, const SetProperties& wanted) {
        return set(name, wanted, wanted);
    }
    bool set(const std::string& name, const SetProperties& wanted, const SetProperties& made) {
        const SetProperties* listed = find_set(state_, name);
        if (listed && serves(*listed, wanted)) return false;
        if (listed) {
            find("set {} has {}", name, describe(*listed));
            add("delete set {} {}", table, name);
        } else {
            find("set {} is missing", name);
        }
        add("add set {} {} {}", table, name, set_definition(made));
        return true;
    }

    const TableState& state_;
    const CarriedElements& carried_;
    std::set<std::uint16_t> known_;    // every port that the plan opens, closes or removes
    std::set<std::uint16_t> removed_;  // the ports it removes
    Dispatch input_{input_chain};
    Dispatch forward_{forward_chain};
    TablePlan plan_;
};

// A table without an owner cannot be given one: it is made anew, in the same transaction.
bool replaces_table(const TableState& state, const WantedTable& wanted) {
    return wanted.owned && state.exists && state.flags.find("persist") == std::string::npos;
}

// The ports that a table about to be made anew dispatches to their closed chains although the
// daemon does not know them: an earlier run left them closed, and they must stay so.
std::vector<ClosedPort> ports_left_closed(const TableState& state, const WantedTable& wanted) {
    std::set<std::uint16_t> known(wanted.removed.begin(), wanted.removed.end());
    for (const OpenPort& port : wanted.open) known.insert(port.port);
    for (const ClosedPort& port : wanted.closed) known.insert(port.port);
    // By element, or by a rule of an earlier version.
    const auto dispatched = [&](const Dispatcher& dispatcher) {
        std::set<std::uint16_t> ports;
        if (const ListedMap* map = find_map(state, dispatcher.map); map && map->elements) {
            for (const auto& [key, verdict] : *map->elements) {
                if (const auto port = dispatched_port(key, verdict)) ports.insert(*port);
            }
        }
        if (const ListedChain* chain = find_chain(state, std::string(dispatcher.chain))) {
            for (const ListedRule& rule : chain->rules) {
                if (const auto port = rule_dispatched_port(dispatcher, rule.text))
                    ports.insert(*port);
            }
        }
        return ports;
    };
    const std::set<std::uint16_t> forwarded = dispatched(forward_dispatcher);
    std::vector<ClosedPort> closed;
    for (const std::uint16_t port : dispatched(input_dispatcher)) {
        const ListedChain* chain = find_chain(state, port_chain_name(port));
        if (known.contains(port) || !chain) continue;
        std::vector<std::string> rules;
        for (const ListedRule& rule : chain->rules) rules.push_back(rule.text);
        for (const Policy policy : {Policy::Drop, Policy::Reject}) {
            if (rules == closed_rules(policy)) {
                closed.push_back({port, policy, forwarded.contains(port)});
            }
        }
    }
    return closed;
}

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> sets_to_carry(const TableState& state,
                                                                 const WantedTable& wanted) {
    std::vector<std::pair<std::string, std::uint64_t>> sets;
    const bool replaced = replaces_table(state, wanted);
    for (const OpenPort& port : wanted.open) {
        const std::string name = invalidated_set_name(port.port);
        const SetProperties* listed = find_set(state, name);
        if (listed && (replaced || !serves(*listed, sequence_set(port.size, port.timeout)))) {
            sets.emplace_back(name, listed->timeout.value_or(port.timeout));
        }
    }
    return sets;
}

TablePlan plan_table(const TableState& state, const WantedTable& wanted,
                     const CarriedElements& carried) {
    if (!replaces_table(state, wanted)) return Planner(state, carried).plan(wanted);
    // Everything in it is made anew, with the used numbers it held and the ports it keeps
    // closed; the counters start again.
    WantedTable kept = wanted;
    for (const ClosedPort& port : ports_left_closed(state, wanted)) kept.closed.push_back(port);
    TablePlan plan = Planner(TableState{}, carried).plan(kept);
    plan.batch = "delete table inet halvoran\n" + plan.batch;
    plan.findings = {"table inet halvoran has no owner"};
    return plan;
}

}  // namespace halvoran
