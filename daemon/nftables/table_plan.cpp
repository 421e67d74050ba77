#include "daemon/nftables/table_plan.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "daemon/nftables/layout.h"
#include "daemon/nftables/port_chain.h"
#include "daemon/nftables/sets.h"
#include "daemon/nftables/table_layout.h"

namespace halvoran {
namespace {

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
    once.reserve(longest.size());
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

// The numbers in batches of at most max_batch_numbers each, to add to `set`.
void add_in_batches(std::vector<std::string>& batches, std::string_view set,
                    const std::vector<Number>& numbers) {
    for (std::size_t first = 0; first < numbers.size(); first += max_batch_numbers) {
        const std::size_t last = std::min(numbers.size(), first + max_batch_numbers);
        const std::vector<Number> part(numbers.begin() + static_cast<std::ptrdiff_t>(first),
                                       numbers.begin() + static_cast<std::ptrdiff_t>(last));
        batches.push_back(fmt::format("add element {} {} {}\n", table, set, element_list(part)));
    }
}

}  // namespace

TablePlan plan_table(const WantedTable& wanted, const Carried& carried, bool replace) {
    WantedTable all = wanted;
    all.closed.insert(all.closed.end(), carried.left_closed.begin(), carried.left_closed.end());
    const Layout layout = layout_of(all);
    const std::vector<Number> used = live_once(carried.used);
    const std::uint64_t size = sequence_set_size(all, used.size());

    const std::vector<Number> live = all_live(all);
    // Numbers beyond one batch come in batches of their own after the table, the used ones and the
    // blocked sources before any valid number: libnftables parses each batch whole, with a memory
    // that grows with it. The table refuses every knock until its valid numbers come.
    const bool inline_numbers =
        used.size() + live.size() + carried.blocked.size() + carried.trusted.size() <=
        max_batch_numbers;
    TablePlan plan;
    if (!inline_numbers) {
        add_in_batches(plan.more, invalidated_set, used);
        for (const auto& [name, shape] : layout.budget_sets) {
            Batch sources;
            fill_budget_set(sources, name, shape, carried);
            if (std::string text = sources.take(); !text.empty())
                plan.more.push_back(std::move(text));
        }
        add_in_batches(plan.more, valid_set, live);
    }

    Batch batch;
    if (replace) batch.add("delete table {}", table);
    batch.add("add table {}{}", table, all.owned ? " { flags owner, persist; }" : "");
    batch.add("add set {} {} {}", table, valid_set, sequence_set_definition(size));
    batch.add("add set {} {} {}", table, invalidated_set, sequence_set_definition(size));
    if (inline_numbers && !used.empty())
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
        if (inline_numbers) fill_budget_set(batch, name, shape, carried);
    }
    for (const Dispatcher* dispatcher : {&input_dispatcher, &forward_dispatcher}) {
        batch.add("add chain {} {} {}", table, dispatcher->chain, dispatcher->definition);
        batch.add("add map {} {} {{ {}; }}", table, dispatcher->map, dispatch_map_type);
    }
    // Every chain before any rule, as a rule may jump to another chain.
    for (const auto& [name, rules] : layout.chains) batch.add("add chain {} {}", table, name);
    for (const auto& [name, rules] : layout.chains) add_rules(batch, name, rules);
    if (inline_numbers && !live.empty()) {
        batch.add("add element {} {} {}", table, valid_set, element_list(live));
    }
    // Elements that jump to a chain come after the chain.
    fill_map(batch, input_dispatcher, layout.dispatched);
    fill_map(batch, forward_dispatcher, layout.forwarded);
    for (const Dispatcher* dispatcher : {&input_dispatcher, &forward_dispatcher}) {
        batch.add("add rule {} {} {}", table, dispatcher->chain, dispatcher->rule);
    }
    plan.batch = batch.take();
    return plan;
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
