// Reading nft's listings back: the daemon's table out of the ruleset, and a set's elements.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nftables/sets.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

struct ListedRule {
    std::string text;  // as nft lists it, without the handle
    std::uint64_t handle;

    bool operator==(const ListedRule&) const = default;
};

struct ListedChain {
    std::optional<std::string> hook;  // a base chain's "type ..." row; none for a regular chain
    std::vector<ListedRule> rules;

    bool operator==(const ListedChain&) const = default;
};

// A map's elements, key text to verdict text: "22" to "jump port_22".
using ListedElements = std::map<std::string, std::string>;

// A verdict map: its declaration, and its elements when the listing shows them.
struct ListedMap {
    std::optional<std::string> type;
    std::optional<ListedElements> elements;

    bool operator==(const ListedMap&) const = default;
};

// The daemon's table as the kernel holds it.
struct TableState {
    bool exists = false;
    std::string flags;  // the table's own, as listed: "owner,persist", "persist" or none
    std::map<std::string, ListedChain> chains;
    std::map<std::string, SetProperties> sets;
    std::map<std::string, ListedMap> maps;
    // Each sequence set's elements, when the listing shows them.
    std::map<std::string, std::vector<Element>> elements;
    // Each address set's elements ("10.0.0.0/8"), when a listing of the set showed them.
    std::map<std::string, std::vector<std::string>> addresses;
    // Each counter with its packets, when the listing shows them.
    std::map<std::string, std::optional<std::uint64_t>> counters;
    // Each limit with its declaration: "rate 10/second burst 20 packets".
    std::map<std::string, std::string> limits;
};

// Reads table inet halvoran out of a listing made with rule handles and numeric time, with or
// without set elements. Other tables are passed over, whatever bytes they hold.
TableState read_table_state(std::string_view listing);

// Adds the elements of the daemon's maps in `listing` (of a "list map" command) to `state`.
void read_map_elements(std::string_view listing, TableState& state);
// Adds the elements of the daemon's address sets in `listing` (of a "list set" command).
void read_address_elements(std::string_view listing, TableState& state);

// The elements of a set listing made with numeric time, each with the seconds it has left.
// nft prints whole seconds rounded down, so a second is added: a used number must never leave
// the invalidated set before its time. An element without an expiry keeps `default_timeout`.
std::vector<Element> read_set_elements(std::string_view listing, std::uint64_t default_timeout);

}  // namespace halvoran
