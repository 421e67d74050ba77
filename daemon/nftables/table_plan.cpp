#include "daemon/nftables/table_plan.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "daemon/nftables/port_chain.h"
#include "daemon/nftables/sets.h"

namespace halvoran {
namespace {

constexpr std::string_view table = "inet halvoran";
// As nft lists the input chain's declaration back; it writes the priority as a number.
constexpr std::string_view input_hook = "type filter hook input priority 20; policy accept;";
constexpr std::string_view input_definition =
    "{ type filter hook input priority filter + 20; policy accept; }";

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

    TablePlan plan(const TableSpec& spec) {
        if (!state_.exists) find("table inet halvoran is missing");
        add("add table {}", table);
        plan_input_chain(spec);
        for (const std::uint16_t port : spec.removed) remove_port(port);
        for (const OpenPort& port : spec.open) {
            const auto rules = open_rules(port.port, port.policy);
            empty_chain(port.port, rules);
            open_sets(port);
            fill_chain(port.port, rules);
            dispatch(port.port);
        }
        for (const ClosedPort& port : spec.closed) {
            const auto rules = closed_rules(port.policy);
            empty_chain(port.port, rules);
            fill_chain(port.port, rules);
            dispatch(port.port);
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

    // The input chain keeps its well-formed dispatch rules; a different declaration makes it
    // anew, and then every port that it dispatched is dispatched again.
    void plan_input_chain(const TableSpec& spec) {
        const ListedChain* input = find_chain(state_, "input");
        if (!input) {
            find("chain input is missing");
            add("add chain {} input {}", table, input_definition);
            input_made_ = true;
            return;
        }
        const bool remade = input->hook != input_hook;
        if (remade) find("chain input is declared as \"{}\"", input->hook.value_or(""));
        std::map<std::uint16_t, std::vector<std::uint64_t>> listed;
        for (const ListedRule& rule : input->rules) {
            if (const auto port = dispatched_port(rule.text)) {
                listed[*port].push_back(rule.handle);
            } else {
                find("chain input holds a rule that does not belong: {}", rule.text);
                if (!remade) add("delete rule {} input handle {}", table, rule.handle);
            }
        }
        if (!remade) {
            dispatched_ = std::move(listed);
            return;
        }
        add("flush chain {} input", table);
        add("delete chain {} input", table);
        add("add chain {} input {}", table, input_definition);
        input_made_ = true;
        // Ports left closed by an earlier run stay dispatched to their closed chains.
        std::set<std::uint16_t> in_spec(spec.removed.begin(), spec.removed.end());
        for (const OpenPort& port : spec.open) in_spec.insert(port.port);
        for (const ClosedPort& port : spec.closed) in_spec.insert(port.port);
        for (const auto& [port, handles] : listed) {
            if (!in_spec.contains(port)) add("add rule {} input {}", table, dispatch_rule(port));
        }
    }

    void remove_port(std::uint16_t port) {
        for (const std::uint64_t handle : dispatched_[port]) {
            add("delete rule {} input handle {}", table, handle);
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
        if (set(invalidated, wanted)) {
            if (const auto used = carried_.find(invalidated);
                used != carried_.end() && !used->second.empty()) {
                add("add element {} {} {}", table, invalidated, element_list(used->second));
            }
        }
        if (!port.live.empty()) {
            add("add element {} {} {}", table, valid, element_list(port.live));
        }
    }

    // Makes the set when it is missing or differs; true when it was made.
    bool set(const std::string& name, const SetProperties& wanted) {
        const SetProperties* listed = find_set(state_, name);
        if (listed && *listed == wanted) return false;
        if (listed) {
            find("set {} has {}", name, describe(*listed));
            add("delete set {} {}", table, name);
        } else {
            find("set {} is missing", name);
        }
        add("add set {} {} {}", table, name, set_definition(wanted));
        return true;
    }

    void dispatch(std::uint16_t port) {
        const std::vector<std::uint64_t>& handles = dispatched_[port];
        if (handles.empty()) {
            if (!input_made_) find("chain input does not dispatch port {}", port);
            add("add rule {} input {}", table, dispatch_rule(port));
            return;
        }
        if (handles.size() > 1)
            find("chain input dispatches port {} {} times", port, handles.size());
        for (std::size_t extra = 1; extra < handles.size(); ++extra) {
            add("delete rule {} input handle {}", table, handles[extra]);
        }
    }

    const TableState& state_;
    const CarriedElements& carried_;
    // The dispatch rules that the input chain keeps, by port.
    std::map<std::uint16_t, std::vector<std::uint64_t>> dispatched_;
    bool input_made_ = false;  // the input chain is made anew, so it dispatches nothing yet
    TablePlan plan_;
};

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> sets_to_carry(const TableState& state,
                                                                 const TableSpec& spec) {
    std::vector<std::pair<std::string, std::uint64_t>> sets;
    for (const OpenPort& port : spec.open) {
        const std::string name = invalidated_set_name(port.port);
        const SetProperties* listed = find_set(state, name);
        if (listed && *listed != sequence_set(port.size, port.timeout)) {
            sets.emplace_back(name, listed->timeout.value_or(port.timeout));
        }
    }
    return sets;
}

TablePlan plan_table(const TableState& state, const TableSpec& spec,
                     const CarriedElements& carried) {
    return Planner(state, carried).plan(spec);
}

}  // namespace halvoran
