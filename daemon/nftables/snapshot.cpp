/*
 * Turns nft's JSON listing into a TableSnapshot and answers questions about one or two such
 * snapshots. read_snapshot walks the listing once, passes over other tables, moves sequence
 * numbers and budget sources out of their sets into typed vectors, and stores what is left of each
 * object under its kind and name. Rules are gathered in listing order into the object of their
 * chain, whichever of the two comes first. The comparing functions look at those stored objects
 * alone, so whatever was stripped or moved out while reading does not count as a difference.
 */
#include "daemon/nftables/snapshot.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "daemon/nftables/json_field.h"
#include "daemon/nftables/layout.h"

namespace halvoran {
namespace {

using nlohmann::json;

// A value of any other type gives an empty string, so callers can compare the result without
// testing the type first.
std::string text(const json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// Fields that every listed object carries and that say nothing about what it does, or that the
// kernel changes by itself.
void strip(json& object) {
    // The name and table are dropped because the ObjectKey and the check in ours() already cover
    // them.
    for (const char* field : {"family", "table", "name", "handle", "packets", "bytes"}) {
        object.erase(field);
    }
}

std::optional<std::uint64_t> whole(const json& value) {
    // The parser stores an integer without a minus sign as unsigned, so negative numbers,
    // fractions and strings all give none.
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

// The seconds an element has left. A listing rounds down, so a second is added: a used number
// must never leave the invalidated set before its time.
std::uint64_t seconds_left(const json& element) {
    // An "expires" of 39 gives 40. Without it the full timeout is taken unchanged, and an element
    // with neither gives 0.
    if (const auto expires = whole(field(element, "expires"))) return *expires + 1;
    return whole(field(element, "timeout")).value_or(0);
}

// An element of a sequence set: {"elem": {"val": {"concat": [22, 1000]}, "timeout": 40,
// "expires": 39}}, or without "elem" when it has no timeout of its own. A set of an earlier
// version holds the number alone, for `port`.
std::optional<Number> sequence_element(const json& item, std::optional<std::uint16_t> port) {
    // Both wrappers are optional and are peeled in turn. The example above ends as port 22, number
    // 1000, 40 seconds; a bare {"concat": [22, 1000]} passes through both steps and has 0 seconds.
    const json& element = field(item, "elem").is_null() ? item : field(item, "elem");
    const json& value = field(element, "val").is_null() ? element : field(element, "val");
    const json& concat = field(value, "concat");
    const bool pair = concat.is_array() && concat.size() == 2;
    // A number that stands alone is usable only when the set's name supplied its port. This check
    // also makes the dereference of `port` in the next line valid.
    if (!pair && !port) return std::nullopt;
    const auto key_port = pair ? whole(concat[0]) : std::optional<std::uint64_t>(*port);
    const auto seq = whole(pair ? concat[1] : value);
    // The ranges are checked before the casts, which would wrap silently: 65558 would become port
    // 22.
    if (!key_port || !seq || *key_port > UINT16_MAX || *seq > UINT32_MAX) return std::nullopt;
    return Number{static_cast<std::uint16_t>(*key_port), static_cast<std::uint32_t>(*seq),
                  seconds_left(element)};
}

// The port of a per-port set of used numbers that an earlier version made.
std::optional<std::uint16_t> earlier_used_set(std::string_view name) {
    constexpr std::string_view prefix = "invalidated_seq_";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), port);
    // The whole rest of the name must be a port: "invalidated_seq_22" gives 22, while an empty
    // rest, "22x" or "70000" gives none.
    if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return port;
}

// The sources of a budget's set: {"elem": {"val": "192.0.2.7", "expires": 899, "counter":
// {"packets": 12, ...}}}.
void read_sources(const json& elements, const BudgetSetName& set, std::vector<HeldSource>* into) {
    // No target means a budget set of a kind that the snapshot does not keep.
    if (!into) return;
    for (const json& item : elements) {
        const json& element = field(item, "elem").is_null() ? item : field(item, "elem");
        const json& value = field(element, "val").is_null() ? element : field(element, "val");
        if (!value.is_string()) continue;
        // An element without a counter gets 0 packets. The lowest port comes from the set's name,
        // since the element holds only the address.
        into->push_back({set.ipv6, value.get<std::string>(), seconds_left(element),
                         whole(field(field(element, "counter"), "packets")).value_or(0),
                         set.lowest_port});
    }
}

// Decides by the set's name where its elements go. Those of budget and sequence sets leave the
// object, because the kernel changes them by itself and each change would otherwise look like
// another process's work; those of other sets and maps stay in it to be compared.
void read_elements(const std::string& name, json& object, TableSnapshot& snapshot) {
    // A listing without elements has no such array, and the object then stays as it is.
    if (!field(object, "elem").is_array()) return;
    if (const auto budget = budget_set_of(name)) {
        const BudgetSet kind = budget->set;
        read_sources(object["elem"], *budget,
                     kind == BudgetSet::Blocked    ? &snapshot.blocked
                     : kind == BudgetSet::Trusted  ? &snapshot.trusted
                     : kind == BudgetSet::Guessing ? &snapshot.guessing
                                                   : nullptr);
        // Erased for the kinds without a target too, so that no budget set is compared by its
        // elements.
        object.erase("elem");
        return;
    }
    std::vector<Number>* numbers = name == valid_set         ? &snapshot.valid
                                   : name == invalidated_set ? &snapshot.invalidated
                                                             : nullptr;
    // A per-port set feeds the same vector as the shared one. For the two shared sets this is
    // none, so an element there that is not a pair is skipped.
    const auto earlier = earlier_used_set(name);
    if (earlier) numbers = &snapshot.invalidated;
    if (!numbers) {
        // Element order is the kernel's; what matters is which elements there are.
        std::sort(object["elem"].begin(), object["elem"].end(),
                  [](const json& a, const json& b) { return a.dump() < b.dump(); });
        return;
    }
    for (const json& item : object["elem"]) {
        if (const auto number = sequence_element(item, earlier)) numbers->push_back(*number);
    }
    object.erase("elem");
}

// Fits every kind but the table itself, whose entry gives its own name under "name" and not under
// "table".
bool ours(const json& object) {
    return text(field(object, "family")) == "inet" && text(field(object, "table")) == table_name;
}

}  // namespace

std::string describe(const ObjectKey& key) {
    if (key.kind == "table") return fmt::format("table {}", table);
    return fmt::format("{} {}", key.kind, key.name);
}

Expected<TableSnapshot, std::string> read_snapshot(std::string_view listing_text) {
    // With exceptions turned off, text that does not parse comes back as a discarded value, which
    // the next test turns into an error.
    json listing = json::parse(listing_text, nullptr, false);
    if (listing.is_discarded() || !field(listing, "nftables").is_array()) {
        return std::string("not a JSON listing of nftables");
    }
    TableSnapshot snapshot;
    // Each object is moved out of the listing: a table of thousands of ports lists megabytes.
    for (json& entry : listing["nftables"]) {
        // An entry of the listing is an object with a single member, whose key is the kind.
        if (!entry.is_object() || entry.size() != 1) continue;
        const std::string& kind = entry.begin().key();
        // Only the value is moved out, so `kind`, a reference to the key, stays valid.
        json object = std::move(entry.begin().value());
        if (!object.is_object() || kind == "metainfo") continue;
        if (kind == "table") {
            if (text(field(object, "family")) != "inet" ||
                text(field(object, "name")) != table_name) {
                continue;
            }
            // What the table is, its flags, the kernel tells: nft 1.0.6 lists them garbled.
            snapshot.exists = true;
            // No object is stored for the table here; add_table_object in table.cpp supplies it
            // from the flags read over netlink.
            continue;
        }
        if (!ours(object)) continue;
        snapshot.exists = true;
        if (kind == "rule") {
            const std::string chain = text(field(object, "chain"));
            json rule = json::object();
            // A rule keeps only its expressions and comment, so two rules that differ in nothing
            // but their handle compare equal.
            rule["expr"] = std::move(object["expr"]);
            if (!field(object, "comment").is_null()) rule["comment"] = std::move(object["comment"]);
            // The lookup creates a null entry when the chain has not been listed yet; the next two
            // lines give it the shape that a rule can be appended to.
            json& stored = snapshot.objects[{"chain", chain}];
            if (!stored.is_object()) stored = json::object();
            if (!stored["rules"].is_array()) stored["rules"] = json::array();
            stored["rules"].push_back(std::move(rule));
            continue;
        }
        const std::string name = text(field(object, "name"));
        // The values must be taken before strip() erases them from the object.
        if (kind == "counter") {
            snapshot.counters[name] = {whole(field(object, "packets")).value_or(0),
                                       whole(field(object, "bytes")).value_or(0)};
        }
        if (kind == "set" || kind == "map") read_elements(name, object, snapshot);
        strip(object);
        // A chain's rules are what the listing's rules say, nothing that a chain claims itself.
        if (kind == "chain") object.erase("rules");
        json& stored = snapshot.objects[{kind, name}];
        // A chain's rules may have been listed before the chain itself.
        if (!field(stored, "rules").is_null()) object["rules"] = field(stored, "rules");
        // A chain without rules gets an empty array, so that it has the same form in each snapshot
        // and rules listed later have a place to go.
        if (kind == "chain" && field(object, "rules").is_null()) object["rules"] = json::array();
        stored = std::move(object);
    }
    return snapshot;
}

std::vector<ObjectKey> differing_objects(const TableSnapshot& reference,
                                         const TableSnapshot& current) {
    std::vector<ObjectKey> differing;
    // This pass finds what changed or is gone, the second what is new, so no key is reported
    // twice.
    for (const auto& [key, object] : reference.objects) {
        const auto now = current.objects.find(key);
        if (now == current.objects.end() || now->second != object) differing.push_back(key);
    }
    for (const auto& [key, object] : current.objects) {
        if (!reference.objects.contains(key)) differing.push_back(key);
    }
    return differing;
}

std::vector<ObjectKey> differing_objects(const TableSnapshot& reference,
                                         const TableSnapshot& current,
                                         const std::vector<ObjectKey>& keys) {
    std::vector<ObjectKey> differing;
    for (const ObjectKey& key : keys) {
        const auto before = reference.objects.find(key);
        const auto now = current.objects.find(key);
        const bool was = before != reference.objects.end();
        const bool is = now != current.objects.end();
        // A key that neither side holds is no difference. The objects are compared only when `was`
        // equals `is` and `was` is true, so both iterators can be dereferenced.
        if (was != is || (was && before->second != now->second)) differing.push_back(key);
    }
    return differing;
}

bool same_declaration(const json& a, const json& b) {
    // Works on copies, because the callers' objects must keep their elements and rules.
    json first = a;
    json second = b;
    for (json* object : {&first, &second}) {
        // Erasing by key throws on a value that is not an object, so such a value is compared
        // whole.
        if (!object->is_object()) continue;
        object->erase("elem");
        object->erase("rules");
    }
    return first == second;
}

std::set<std::uint16_t> dispatched_ports(const TableSnapshot& snapshot, std::string_view map) {
    std::set<std::uint16_t> ports;
    const auto found = snapshot.objects.find({"map", std::string(map)});
    if (found == snapshot.objects.end() || !field(found->second, "elem").is_array()) return ports;
    for (const json& element : field(found->second, "elem")) {
        if (!element.is_array() || element.size() != 2) continue;
        const auto port = whole(element[0]);
        if (!port || *port > UINT16_MAX) continue;
        const auto number = static_cast<std::uint16_t>(*port);
        // An element looks like [22, {"jump": {"target": "port_22"}}]. A port that jumps to
        // anything but its own chain is left out, as if it were not dispatched.
        if (text(field(field(element[1], "jump"), "target")) == port_chain_name(number)) {
            ports.insert(number);
        }
    }
    return ports;
}

std::optional<std::uint64_t> set_size(const TableSnapshot& snapshot, std::string_view set) {
    const auto found = snapshot.objects.find({"set", std::string(set)});
    if (found == snapshot.objects.end()) return std::nullopt;
    // Also none when the stored set carries no "size".
    return whole(field(found->second, "size"));
}

std::vector<std::string> foreign_rules(const json& reference, const json& current) {
    std::vector<std::string> rules;
    const json& before = field(reference, "rules");
    const json& after = field(current, "rules");
    if (!after.is_array()) return rules;
    for (const json& rule : after) {
        // Rules are matched by content, not by place: a rule that only moved is not listed. When
        // the reference has no rules, every current one is.
        if (!before.is_array() || std::find(before.begin(), before.end(), rule) == before.end()) {
            // jansson leaves out strings that are not UTF-8; whatever remains shows as it is.
            rules.push_back(rule.dump(-1, ' ', false, json::error_handler_t::replace));
        }
    }
    return rules;
}

}  // namespace halvoran
