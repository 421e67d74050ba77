/*
 * Parses the text that nft prints into a TableState, row by row, without asking the kernel
 * anything. read_table_state follows the nesting of braces, keeps a pointer to the object whose
 * block it is in, and hands rows to the small readers above it. Element lists may run over several
 * rows, so they are gathered whole before being split at commas. The functions at the end add
 * elements from separate listings to a state already read, using the same parser to find the
 * names. Text that does not parse is left out rather than reported.
 */
#include "daemon/nftables/table_listing.h"

#include <charconv>

#include "daemon/nftables/rows.h"

namespace halvoran {
namespace {

// An optional "+" and one or more ASCII digits, nothing else, within the type's range.
template <typename T>
std::optional<T> unsigned_number(std::string_view text) {
    // One plus sign is dropped here because std::from_chars does not accept it. A second sign, or
    // a minus, fails the digit test on the next line.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    T value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text left over or a value too large gives nothing, never a part of the number: "22x" fails,
    // and so does 4294967296 for a 32-bit type.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Numeric time output writes whole seconds followed by "s".
std::optional<std::uint64_t> seconds(std::string_view text) {
    while (text.ends_with('s')) text.remove_suffix(1);
    return unsigned_number<std::uint64_t>(text);
}

std::string_view trim(std::string_view text) {
    text = trim_leading_white_space(text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A row without its "# handle N ..." comment, and N. An owned table's comment goes on after the
// handle ("# handle 8 progname halvoran-nftables").
struct Row {
    // A view into the listing, which must outlive the row.
    std::string_view text;
    std::optional<std::uint64_t> handle;
};

Row split_handle(std::string_view row) {
    constexpr std::string_view comment = " # handle ";
    // Searched from the end, as nft puts its comment last and a rule's own text might hold the
    // same words.
    const auto at = row.rfind(comment);
    if (at == std::string_view::npos) return {trim(row), std::nullopt};
    std::string_view digits = row.substr(at + comment.size());
    digits = digits.substr(0, digits.find(' '));
    const auto handle = unsigned_number<std::uint64_t>(digits);
    // Without a readable number the row keeps its whole text, comment included, and counts as
    // having no handle.
    if (!handle) return {trim(row), std::nullopt};
    return {trim(row.substr(0, at)), handle};
}

// The items after "elements = {", up to its "}", trimmed.
std::vector<std::string_view> element_items(std::string_view listing) {
    std::vector<std::string_view> items;
    const auto start = listing.find("elements = {");
    if (start == std::string_view::npos) return items;
    // The 12 is the length of "elements = {". The list ends at the first closing brace, or at the
    // end of the text if there is none.
    std::string_view list = listing.substr(start + 12);
    list = list.substr(0, list.find('}'));
    while (!list.empty()) {
        const auto comma = list.find(',');
        // Empty items are dropped, so a list without elements gives an empty vector. The items are
        // views into the listing.
        if (const std::string_view item = trim(list.substr(0, comma)); !item.empty()) {
            items.push_back(item);
        }
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    return items;
}

// "22 : jump port_22, 80 : accept".
ListedElements read_map_items(std::string_view listing) {
    ListedElements items;
    for (const std::string_view item : element_items(listing)) {
        // The key ends at the first colon with a space on both sides; an item without one is no
        // map element and is passed over.
        const auto colon = item.find(" : ");
        if (colon == std::string_view::npos) continue;
        items[std::string(trim(item.substr(0, colon)))] = std::string(trim(item.substr(colon + 3)));
    }
    return items;
}

// Each prefix ends in a space, so "type " does not match a "typeof" row. Rows of other kinds are
// ignored, and a number that does not parse leaves its field without a value.
void read_set_row(std::string_view row, SetProperties& set) {
    if (row.starts_with("typeof ")) {
        set.type_of = std::string(row.substr(7));
    } else if (row.starts_with("type ")) {
        set.type = std::string(row.substr(5));
    } else if (row.starts_with("flags ")) {
        set.flags = std::string(row.substr(6));
    } else if (row.starts_with("size ")) {
        set.size = unsigned_number<std::uint64_t>(row.substr(5));
    } else if (row.starts_with("timeout ")) {
        set.timeout = seconds(row.substr(8));
    } else if (row.starts_with("gc-interval ")) {
        set.gc_interval = seconds(row.substr(12));
    }
}

// nft 1.1 lists the SYN match that counts refused SYNs as a bit operation; it is read back in
// the form the daemon writes, which older nft lists unchanged.
std::string rule_as_written(std::string_view listed) {
    constexpr std::string_view listed_syn = "tcp flags & (fin | syn | rst | ack) == syn";
    constexpr std::string_view written_syn = "tcp flags syn / fin,syn,rst,ack";
    std::string rule(listed);
    // Just the match at the start is exchanged; the rest of the rule stays as listed.
    if (rule.starts_with(listed_syn)) rule.replace(0, listed_syn.size(), written_syn);
    return rule;
}

// The "type ..." row is tested first because it has no handle and would otherwise be dropped with
// the comments.
void read_chain_row(const Row& row, ListedChain& chain) {
    if (row.text.starts_with("type ")) {
        chain.hook = std::string(row.text);
    } else if (row.handle) {  // rows without a handle are chain comments and the like
        chain.rules.push_back({rule_as_written(row.text), *row.handle});
    }
}

}  // namespace

// Depth 1 is inside a table and depth 2 inside one of its objects. At most one of the object
// pointers is set at a time, and they point into maps of the state, whose entries do not move as
// others are added.
TableState read_table_state(std::string_view listing) {
    TableState state;
    int depth = 0;
    bool ours = false;
    ListedChain* chain = nullptr;
    SetProperties* set = nullptr;
    ListedMap* map = nullptr;
    std::optional<std::uint64_t>* counter = nullptr;
    std::string* limit = nullptr;
    std::string set_name;
    std::string elements;  // the rows of an element list, which may span several
    // Takes rows until one ends in a closing brace, then reads the list as a whole. A set's
    // timeout is the default for its elements, so its row must have come before them. Address sets
    // pass through here too, but an address is no sequence number, so they end with an empty list.
    const auto collect = [&](std::string_view line, const Row& row) {
        elements.append(line).append("\n");
        if (!row.text.ends_with('}')) return;
        if (map) {
            map->elements = read_map_items(elements);
        } else {
            state.elements[set_name] = read_set_elements(elements, set->timeout.value_or(0));
        }
        elements.clear();
    };
    for (const std::string_view line : split_rows(listing)) {
        const Row row = split_handle(line);
        // An open element list comes before any test of braces: its closing brace belongs to the
        // list and must not lower the depth.
        if (!elements.empty()) {
            collect(line, row);
            continue;
        }
        if (row.text == "}") {
            if (depth == 2)
                chain = nullptr, set = nullptr, map = nullptr, counter = nullptr, limit = nullptr;
            if (depth == 1) ours = false;
            // Held at zero, so a stray closing brace cannot upset the count for the tables that
            // follow.
            depth = std::max(depth - 1, 0);
            continue;
        }
        if (row.text.ends_with('{')) {
            ++depth;
            const std::string_view header = trim(row.text.substr(0, row.text.size() - 1));
            if (depth == 1) {
                // The whole header must match, so a table of another family or with a longer name
                // is not taken for the daemon's. Its objects then set no pointer, and their rows
                // are skipped.
                ours = header == "table inet halvoran";
                state.exists = state.exists || ours;
            } else if (depth == 2 && ours && header.starts_with("chain ")) {
                chain = &state.chains[std::string(header.substr(6))];
            } else if (depth == 2 && ours && header.starts_with("set ")) {
                set_name = header.substr(4);
                set = &state.sets[set_name];
            } else if (depth == 2 && ours && header.starts_with("map ")) {
                map = &state.maps[std::string(header.substr(4))];
            } else if (depth == 2 && ours && header.starts_with("counter ")) {
                counter = &state.counters[std::string(header.substr(8))];
            } else if (depth == 2 && ours && header.starts_with("limit ")) {
                limit = &state.limits[std::string(header.substr(6))];
            }
            continue;
        }
        if (depth == 1 && ours && row.text.starts_with("flags ")) {
            state.flags = std::string(row.text.substr(6));
        }
        if (depth != 2) continue;
        if (chain) read_chain_row(row, *chain);
        if ((set || map) && row.text.starts_with("elements = {")) {
            collect(line, row);
        } else if (set) {
            read_set_row(row.text, *set);
        } else if (map && row.text.starts_with("type ")) {
            map->type = std::string(row.text);
        } else if (counter && row.text.starts_with("packets ")) {
            // From "packets 12 bytes 720" this takes 12.
            const std::string_view count = row.text.substr(8);
            *counter = unsigned_number<std::uint64_t>(count.substr(0, count.find(' ')));
        } else if (limit) {
            *limit = std::string(row.text);
        }
    }
    return state;
}

std::vector<Element> read_set_elements(std::string_view listing, std::uint64_t default_timeout) {
    const auto start = listing.find("elements = {");
    if (start == std::string_view::npos) return {};
    std::string_view list = listing.substr(start + 12);
    list = list.substr(0, list.find('}'));

    std::vector<Element> elements;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);

        const auto seq = unsigned_number<std::uint32_t>(item.substr(0, item.find(' ')));
        // Items that do not begin with a 32-bit number are skipped.
        if (!seq) continue;
        std::uint64_t left = default_timeout;
        // The time left is preferred to the full timeout: "1234 timeout 90s expires 42s" gives 43,
        // with the added second. With a timeout alone, "1234 timeout 90s" gives 90, as nothing was
        // rounded.
        if (const auto expires = item.find(" expires "); expires != std::string_view::npos) {
            const std::string_view value = item.substr(expires + 9);
            if (const auto s = seconds(value.substr(0, value.find(' ')))) left = *s + 1;
        } else if (const auto timeout = item.find(" timeout "); timeout != std::string_view::npos) {
            const std::string_view value = item.substr(timeout + 9);
            if (const auto s = seconds(value.substr(0, value.find(' ')))) left = *s;
        }
        elements.push_back({*seq, left});
    }
    return elements;
}

void read_address_elements(std::string_view listing, TableState& state) {
    const TableState listed = read_table_state(listing);
    for (const auto& [name, set] : listed.sets) {
        // The entry is made and emptied before the search, so a listed set has one even without
        // elements, and reading a set again replaces its addresses instead of adding to them.
        auto& addresses = state.addresses[name];
        addresses.clear();
        // The brace is part of the text searched for, so a name that merely begins with this one
        // does not match.
        const auto start = listing.find("set " + name + " {");
        if (start == std::string_view::npos) continue;
        for (const std::string_view item : element_items(listing.substr(start))) {
            addresses.emplace_back(item);
        }
    }
}

// Sets the elements alone; a map's type in the state stays as it was, even if this listing shows
// one.
void read_map_elements(std::string_view listing, TableState& state) {
    for (const auto& [name, map] : read_table_state(listing).maps) {
        // A map without elements lists no element row at all.
        state.maps[name].elements = map.elements.value_or(ListedElements{});
    }
}

}  // namespace halvoran
