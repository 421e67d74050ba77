// What the daemon's table holds, object by object, as a wanted table implies it, and those objects
// written as the commands that make them: one source for making the table anew and for repairing
// it in place.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon/nftables/layout.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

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
        GuessLimit limit;                 // of the budget it belongs to
        std::set<std::uint16_t> ports{};  // that share the budget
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

Layout layout_of(const WantedTable& wanted);

// Commands for one call of libnftables, one a line.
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

void add_source_set(Batch& batch, const std::string& name, const Layout::SourceSet& set);
void fill_source_set(Batch& batch, const std::string& name, const Layout::SourceSet& set);
void add_budget_set(Batch& batch, const std::string& name, const Layout::BudgetSetShape& set);
// A table made anew keeps the sources blocked and trusted before, each in the budget that now
// holds the port which named its budget, as far as the budget's room and times allow: a source
// trusted at one port is not trusted at another port's budget. A blocked source is counted too
// for as long as it is blocked, as the budget keeps it.
void fill_budget_set(Batch& batch, const std::string& name, const Layout::BudgetSetShape& set,
                     const Carried& carried);
void add_rules(Batch& batch, const std::string& chain, const std::vector<std::string>& rules);
void fill_map(Batch& batch, const Dispatcher& dispatcher, const std::set<std::uint16_t>& ports);

// The base chain or verdict map of a dispatcher; none for another name.
const Dispatcher* dispatcher_of_chain(std::string_view chain);
const Dispatcher* dispatcher_of_map(std::string_view map);

}  // namespace halvoran
