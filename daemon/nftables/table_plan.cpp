#include "daemon/nftables/table_plan.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "daemon/nftables/port_chain.h"
#include "daemon/nftables/sets.h"

namespace halvoran {
namespace {

constexpr std::string_view table = "inet halvoran";

// A base chain whose only rules send a port's traffic to the port's chain.
struct BaseChain {
    std::string_view name;
    std::string_view hook;        // the declaration as nft lists it back: priority as a number
    std::string_view definition;  // as "add chain" takes it
    std::string (*rule)(std::uint16_t port);
    std::optional<std::uint16_t> (*port_of)(std::string_view rule);
};

constexpr BaseChain input_chain{"input", "type filter hook input priority 20; policy accept;",
                                "{ type filter hook input priority filter + 20; policy accept; }",
                                dispatch_rule, dispatched_port};
constexpr BaseChain forward_chain{
    "forward", "type filter hook forward priority 20; policy accept;",
    "{ type filter hook forward priority filter + 20; policy accept; }", forward_dispatch_rule,
    forward_dispatched_port};

const ListedChain* find_chain(const TableState& state, const std::string& name) {
    const auto chain = state.chains.find(name);
    return chain == state.chains.end() ? nullptr : &chain->second;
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
        add("add table {}", table);
        plan_base_chain(input_, wanted);
        plan_base_chain(forward_, wanted);
        for (const std::uint16_t port : wanted.removed) remove_port(port);
        for (const OpenPort& port : wanted.open) {
            const auto rules = open_rules(port.port, port.policy);
            empty_chain(port.port, rules);
            open_sets(port);
            fill_chain(port.port, rules);
            dispatch(input_, port.port, true);
            dispatch(forward_, port.port, port.forward);
        }
        for (const ClosedPort& port : wanted.closed) {
            const auto rules = closed_rules(port.policy);
            empty_chain(port.port, rules);
            fill_chain(port.port, rules);
            dispatch(input_, port.port, true);
            dispatch(forward_, port.port, port.forward);
        }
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

    // A base chain and the dispatch rules it keeps, by port.
    struct Dispatch {
        const BaseChain& chain;
        std::map<std::uint16_t, std::vector<std::uint64_t>> rules;
        bool made = false;  // the chain is made anew, so it dispatches nothing yet
    };

    // A base chain keeps its well-formed dispatch rules; a different declaration makes it anew,
    // and then every port that it dispatched is dispatched again.
    void plan_base_chain(Dispatch& dispatch, const WantedTable& wanted) {
        const BaseChain& base = dispatch.chain;
        const ListedChain* listed = find_chain(state_, std::string(base.name));
        if (!listed) {
            find("chain {} is missing", base.name);
            add("add chain {} {} {}", table, base.name, base.definition);
            dispatch.made = true;
            return;
        }
        const bool remade = listed->hook != base.hook;
        if (remade) find("chain {} is declared as \"{}\"", base.name, listed->hook.value_or(""));
        for (const ListedRule& rule : listed->rules) {
            if (const auto port = base.port_of(rule.text)) {
                dispatch.rules[*port].push_back(rule.handle);
            } else {
                find("chain {} holds a rule that does not belong: {}", base.name, rule.text);
                if (!remade) add("delete rule {} {} handle {}", table, base.name, rule.handle);
            }
        }
        if (!remade) return;
        add("flush chain {} {}", table, base.name);
        add("delete chain {} {}", table, base.name);
        add("add chain {} {} {}", table, base.name, base.definition);
        dispatch.made = true;
        // Ports left closed by an earlier run stay dispatched to their closed chains.
        std::set<std::uint16_t> wanted_ports(wanted.removed.begin(), wanted.removed.end());
        for (const OpenPort& port : wanted.open) wanted_ports.insert(port.port);
        for (const ClosedPort& port : wanted.closed) wanted_ports.insert(port.port);
        for (const auto& [port, handles] : dispatch.rules) {
            if (!wanted_ports.contains(port))
                add("add rule {} {} {}", table, base.name, base.rule(port));
        }
        dispatch.rules.clear();
    }

    void remove_port(std::uint16_t port) {
        for (const Dispatch* dispatch : {&input_, &forward_}) {
            const auto rules = dispatch->rules.find(port);
            if (rules == dispatch->rules.end()) continue;
            for (const std::uint64_t handle : rules->second) {
                add("delete rule {} {} handle {}", table, dispatch->chain.name, handle);
            }
        }
        const std::string name = port_chain_name(port);
        if (find_chain(state_, name)) {
            add("flush chain {} {}", table, name);
            add("delete chain {} {}", table, name);
        }
        for (const std::string& set : {valid_set_name(port), invalidated_set_name(port)}) {
            if (find_set(state_, set)) add("delete set {} {}", table, set);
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

    // Leaves the port with exactly one dispatch rule in the base chain when `wanted`, else none.
    void dispatch(Dispatch& dispatch, std::uint16_t port, bool wanted) {
        const std::string_view name = dispatch.chain.name;
        const std::vector<std::uint64_t> handles = dispatch.rules[port];
        if (!wanted) {
            if (!handles.empty()) find("chain {} dispatches port {}", name, port);
            for (const std::uint64_t handle : handles) {
                add("delete rule {} {} handle {}", table, name, handle);
            }
            return;
        }
        if (handles.empty()) {
            if (!dispatch.made) find("chain {} does not dispatch port {}", name, port);
            add("add rule {} {} {}", table, name, dispatch.chain.rule(port));
            return;
        }
        if (handles.size() > 1)
            find("chain {} dispatches port {} {} times", name, port, handles.size());
        for (std::size_t extra = 1; extra < handles.size(); ++extra) {
            add("delete rule {} {} handle {}", table, name, handles[extra]);
        }
    }

    const TableState& state_;
    const CarriedElements& carried_;
    Dispatch input_{input_chain, {}};
    Dispatch forward_{forward_chain, {}};
    TablePlan plan_;
};

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> sets_to_carry(const TableState& state,
                                                                 const WantedTable& wanted) {
    std::vector<std::pair<std::string, std::uint64_t>> sets;
    for (const OpenPort& port : wanted.open) {
        const std::string name = invalidated_set_name(port.port);
        const SetProperties* listed = find_set(state, name);
        if (listed && !serves(*listed, sequence_set(port.size, port.timeout))) {
            sets.emplace_back(name, listed->timeout.value_or(port.timeout));
        }
    }
    return sets;
}

TablePlan plan_table(const TableState& state, const WantedTable& wanted,
                     const CarriedElements& carried) {
    return Planner(state, carried).plan(wanted);
}

}  // namespace halvoran
