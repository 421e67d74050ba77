// The daemon's table as nft's JSON listing shows it, in the form in which the daemon compares it
// with what it made itself: what another process changed is what differs from the daemon's own
// reading after its own last transaction. Nothing here knows how any nft version writes a rule.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// An object of the table: its kind as the listing names it ("chain", "set", "map", "counter",
// "limit", ...; "table" for the table itself, with no name) and its name.
struct ObjectKey {
    std::string kind;
    std::string name;

    // The compiler's <=> compares each member's ordering with a literal 0, which the library
    // takes as a null pointer: clang-tidy 14 asks for nullptr in code that nobody wrote.
    auto operator<=>(const ObjectKey&) const = default;  // NOLINT(modernize-use-nullptr)
};

// "chain port_22", "table inet halvoran".
std::string describe(const ObjectKey& key);

struct TableSnapshot {
    bool exists = false;
    // Each object without what the kernel numbers or moves by itself (handles, counter values,
    // the sequence sets' elements and their expiry); a chain with its rules in order, a map or
    // a set of sources with its elements in a fixed order.
    std::map<ObjectKey, nlohmann::json> objects;
    // The sequence sets' elements, each with the seconds it has left; a table of an earlier
    // version, with one set of used numbers per port, gives its used numbers here too.
    std::vector<Number> valid;
    std::vector<Number> invalidated;
    std::map<std::string, CounterValues> counters;
    // What the guessing budgets' sets hold, which the kernel changes by itself too: the sources
    // blocked and trusted, and those whose wrong numbers are being counted, with their counts.
    std::vector<HeldSource> blocked;
    std::vector<HeldSource> trusted;
    std::vector<HeldSource> guessing;
};

// Reads the JSON output of a listing of the table or of single objects of it; objects of other
// tables are passed over. Fails with a reason when the text is no such listing.
Expected<TableSnapshot, std::string> read_snapshot(std::string_view listing_text);

// The objects whose comparable form differs between the two, or that only one of them holds.
std::vector<ObjectKey> differing_objects(const TableSnapshot& reference,
                                         const TableSnapshot& current);
// The same among `keys` alone, for a `current` that holds only them.
std::vector<ObjectKey> differing_objects(const TableSnapshot& reference,
                                         const TableSnapshot& current,
                                         const std::vector<ObjectKey>& keys);

// Whether two forms of one object differ only in their elements or rules, not in what declares
// the object itself.
bool same_declaration(const nlohmann::json& a, const nlohmann::json& b);

// The ports that the map sends to their own chains ("22 : jump port_22").
std::set<std::uint16_t> dispatched_ports(const TableSnapshot& snapshot, std::string_view map);

// The size that a set of the table was made with; none for a set it lacks.
std::optional<std::uint64_t> set_size(const TableSnapshot& snapshot, std::string_view set);

// One line for a log: the rules of `current` that `reference` lacks, as compact JSON.
std::vector<std::string> foreign_rules(const nlohmann::json& reference,
                                       const nlohmann::json& current);

}  // namespace halvoran
