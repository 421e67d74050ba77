/*
 * Runs nft with JSON output and reduces its listings to values that a test can compare. Some
 * functions walk the raw entries, others go through read_snapshot, the daemon's own reader, and so
 * see the table as the daemon does. Each call runs nft again and keeps nothing, so a test can poll
 * these functions for a change. Where nft fails, the answer is an empty or missing value, not an
 * exception.
 */
#include "tests/support/listing.h"

#include <algorithm>

#include "daemon/nftables/json_field.h"
#include "daemon/nftables/layout.h"
#include "tests/support/process.h"

namespace halvoran::testing {
namespace {

using nlohmann::json;

// The entries of nft's JSON listing of `what` ({"table": {...}}, {"rule": {...}}, ...); none
// when nft lists nothing, as for an object that does not exist.
json entries(std::vector<std::string> what) {
    what.insert(what.begin(), {"nft", "-j"});
    const auto result = run(what);
    if (result.status != 0) return json::array();
    // The last argument turns exceptions off, so text that is not JSON gives a discarded value.
    // The check after it must precede the index by name, which throws on a value that is not an
    // object.
    json listing = json::parse(result.out, nullptr, false);
    if (!field(listing, "nftables").is_array()) return json::array();
    return std::move(listing["nftables"]);
}

// The listing of one object of the daemon's table as the daemon reads it; none when nft cannot
// list it.
std::optional<TableSnapshot> snapshot_of(const std::string& kind, const std::string& name) {
    const auto result = run({"nft", "-j", "list", kind, "inet", std::string(table_name), name});
    if (result.status != 0) return std::nullopt;
    auto snapshot = read_snapshot(result.out);
    if (!snapshot) return std::nullopt;
    return std::move(*snapshot);
}

// Whether the value is the string `text` or holds it at any depth.
bool holds_string(const json& value, const std::string& text) {
    // The whole string has to be equal, not a part of it. In objects the values are searched, not
    // the keys.
    if (value.is_string()) return value.get<std::string>() == text;
    if (!value.is_structured()) return false;
    return std::any_of(value.begin(), value.end(),
                       [&](const json& part) { return holds_string(part, text); });
}

std::optional<std::uint64_t> whole(const json& value) {
    // The parser stores non-negative integers as unsigned, so negative numbers, fractions, strings
    // and null all give none.
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

}  // namespace

std::string list_table() {
    const auto result = run({"nft", "-j", "list", "table", "inet", std::string(table_name)});
    return result.status == 0 ? result.out : "";
}

// A missing table and a listing that cannot be read both give a default TableSnapshot.
TableSnapshot listed_table() {
    auto snapshot = read_snapshot(list_table());
    return snapshot ? std::move(*snapshot) : TableSnapshot{};
}

std::set<std::string> table_flags() {
    std::set<std::string> flags;
    // The listing also has entries for nft's metainfo and the table's chains, sets and rules. They
    // have no "table" key, so their flags come out as null, which the string test below passes
    // over.
    for (const json& entry : entries({"list", "table", "inet", std::string(table_name)})) {
        const json& listed = field(field(entry, "table"), "flags");
        // One flag is listed as a string, more as an array.
        for (const json& flag : listed.is_array() ? listed : json::array({listed})) {
            if (flag.is_string()) flags.insert(flag.get<std::string>());
        }
    }
    return flags;
}

std::optional<json> chain_rules(const std::string& chain) {
    const auto snapshot = snapshot_of("chain", chain);
    if (!snapshot) return std::nullopt;
    const auto found = snapshot->objects.find({"chain", chain});
    if (found == snapshot->objects.end()) return std::nullopt;
    return field(found->second, "rules");
}

// Takes the key of the rule's last statement: a rule ending in {"accept": null} gives "accept". A
// rule without statements gives an empty string.
std::string verdict(const json& rule) {
    const json& statements = field(rule, "expr");
    if (!statements.is_array() || statements.empty() || !statements.back().is_object() ||
        statements.back().empty()) {
        return "";
    }
    return statements.back().begin().key();
}

bool uses_set(const json& rule, std::string_view set) {
    // nft writes a reference to a set as "@" and its name. As the whole string is compared, a set
    // whose name merely contains `set` does not count.
    return holds_string(field(rule, "expr"), "@" + std::string(set));
}

// Gives the timeout of the first statement that adds to the invalidated set. None can mean that
// there is no such chain, no such statement, or no timeout on the element added.
std::optional<std::uint64_t> used_number_timeout(std::uint16_t port) {
    const auto rules = chain_rules(port_chain_name(port));
    if (!rules) return std::nullopt;
    // {"set": {"op": "add", "elem": {"elem": {"val": ..., "timeout": 50}}, "set":
    // "@invalidated_seq"}}
    for (const json& rule : *rules) {
        for (const json& statement : field(rule, "expr")) {
            const json& adding = field(statement, "set");
            if (field(adding, "op") != "add" ||
                field(adding, "set") != "@" + std::string(invalidated_set)) {
                continue;
            }
            if (const auto timeout = whole(field(field(field(adding, "elem"), "elem"), "timeout")))
                return timeout;
        }
    }
    return std::nullopt;
}

std::vector<json> map_elements(const std::string& map) {
    const auto snapshot = snapshot_of("map", map);
    if (!snapshot) return {};
    const auto found = snapshot->objects.find({"map", map});
    if (found == snapshot->objects.end()) return {};
    const json& elements = field(found->second, "elem");
    return elements.is_array() ? std::vector<json>(elements.begin(), elements.end())
                               : std::vector<json>{};
}

// Builds [22, {"jump": {"target": ...}}] for port 22, the form in which map_elements returns an
// entry, so the two can be compared directly.
json dispatch_element(std::uint16_t port) {
    return json::array({port, {{"jump", {{"target", port_chain_name(port)}}}}});
}

// Without a port, the elements of every port are returned. Elements whose key is not a pair of
// whole numbers are left out.
std::vector<Element> set_elements(const std::string& set, std::optional<std::uint16_t> port) {
    std::vector<Element> elements;
    for (const json& entry : entries({"list", "set", "inet", std::string(table_name), set})) {
        const json& items = field(field(entry, "set"), "elem");
        if (!items.is_array()) continue;
        // {"elem": {"val": {"concat": [22, 3141592653]}, "timeout": 40, "expires": 23}}, or the
        // value alone for an element without a timeout of its own.
        for (const json& item : items) {
            // Unwraps both forms: the first example ends with `concat` as [22, 3141592653] and a
            // timeout of 40. A bare value has neither "elem" nor "val", so `element` and `value`
            // are both the item itself, and its timeout is given as 0.
            const json& element = field(item, "elem").is_null() ? item : field(item, "elem");
            const json& value = field(element, "val").is_null() ? element : field(element, "val");
            const json& concat = field(value, "concat");
            if (!concat.is_array() || concat.size() != 2) continue;
            const auto key_port = whole(concat[0]);
            const auto seq = whole(concat[1]);
            if (!key_port || !seq || (port && *key_port != *port)) continue;
            elements.push_back({static_cast<std::uint16_t>(*key_port),
                                static_cast<std::uint32_t>(*seq),
                                whole(field(element, "timeout")).value_or(0)});
        }
    }
    return elements;
}

bool holds(const std::string& set, std::uint16_t port, std::uint32_t seq) {
    const auto elements = set_elements(set, port);
    return std::any_of(elements.begin(), elements.end(),
                       [&](const Element& element) { return element.seq == seq; });
}

// A counter that has seen no packet gives 0, whereas one that nft cannot list gives none.
std::optional<std::uint64_t> counter_packets(const std::string& table, const std::string& counter) {
    for (const json& entry : entries({"list", "counter", "inet", table, counter})) {
        if (const auto packets = whole(field(field(entry, "counter"), "packets"))) return packets;
    }
    return std::nullopt;
}

bool ruleset_is_empty() {
    // Even an empty ruleset lists nft's own metainfo.
    const json listed = entries({"list", "ruleset"});
    // A failed nft run gives an empty array, for which all_of would be true, so the first test
    // keeps a failure from passing as an empty ruleset.
    return !listed.empty() && std::all_of(listed.begin(), listed.end(), [](const json& entry) {
        return !field(entry, "metainfo").is_null();
    });
}

}  // namespace halvoran::testing
