/*
 * Turns the YAML tree of the configuration text into a Config, or into the first error with its
 * path, line and column. Each record type has a table of fields, and one generic routine walks a
 * mapping or sequence against that table and calls the matching field's reader. Readers return
 * either a value or an error, and an error is passed up unchanged through the callers. Places
 * carry the node, its path and the optional notes down the same way. Key files are not opened
 * here: their paths are only stored.
 */
#include "daemon/config/mapping.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "daemon/config/address_prefix.h"
#include "daemon/config/iso_time.h"
#include "daemon/config/scalar.h"
#include "daemon/config/yaml_tree.h"
#include "daemon/core/printable.h"

namespace halvoran {
namespace {

using yaml::Node;

// Where a node sits: the root, a mapping key as written, or a sequence index. Rendered only
// when a message needs it.
struct Path {
    // Parents are Path objects in the stack frames of the calling readers, and `key` views the
    // node's text. A Path must therefore not be kept beyond the call it was made for.
    const Path* parent = nullptr;
    std::string_view key;
    std::optional<std::size_t> index;

    // Builds the text from the root down: "ports", then "ports.22", then "ports.22.psk[1]". The
    // root is the one path without a parent and gives empty text, so its children get no leading
    // dot.
    std::string text() const {
        if (parent == nullptr) return "";
        const std::string above = parent->text();
        if (index) return fmt::format("{}[{}]", above, *index);
        return above.empty() ? std::string(key) : fmt::format("{}.{}", above, key);
    }
};

template <typename T>
using Mapped = Expected<T, YamlError>;

// A node and where it sits: what a message about the node reports. What the mapping passes
// over goes to `notes` when somebody collects it.
struct Place {
    const Node& node;
    const Path& path;
    // Stays null when the caller wants no notes, and also in places built for values under which
    // nothing is noted, such as list items of addresses. Code that adds a note has to test it
    // first.
    MappingNotes* notes = nullptr;
};

// Keys are the file's text, which may hold any character that YAML can escape.
YamlError error_at(const Place& place, std::string_view message) {
    // At the root the path is empty, and its colon is dropped with it.
    const std::string path = printable(place.path.text());
    return {fmt::format("{}{}{} at line {} column {}", path, path.empty() ? "" : ": ", message,
                        place.node.start.line, place.node.start.column)};
}

// An error whose words are the reader's, with a line in plain words after it.
YamlError explained(YamlError error, std::string_view explanation) {
    error.message += "\n";
    error.message += explanation;
    return error;
}

// For a node of the wrong kind, such as a list where a number belongs. A node of the right kind
// whose content is out of range or malformed goes to invalid_value instead.
YamlError invalid_type(const Place& place, std::string_view expected) {
    return error_at(place, fmt::format("invalid type: {}, expected {}",
                                       yaml::unexpected(place.node), expected));
}

YamlError invalid_value(const Place& place, std::string_view expected) {
    return error_at(place, fmt::format("invalid value: {}, expected {}",
                                       yaml::unexpected(place.node), expected));
}

// Reads a whole number from 0 to `max`, with `type_name` as the wording for what was expected.
// Callers that cast to a narrower type rely on `max` being that type's largest value.
Mapped<std::uint64_t> read_unsigned(const Place& place, std::uint64_t max,
                                    std::string_view type_name) {
    if (place.node.kind != Node::Kind::Scalar) return invalid_type(place, type_name);
    const yaml::Scalar value = yaml::resolve(place.node);
    if (const auto* number = std::get_if<std::uint64_t>(&value)) {
        if (*number <= max) return *number;
        return invalid_value(place, type_name);
    }
    // The signed alternative is let through only when it is zero. Any other signed number is the
    // right kind of scalar with an impossible value, and is reported as such.
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        if (*number == 0) return std::uint64_t{0};
        return invalid_value(place, type_name);
    }
    return invalid_type(place, type_name);
}

Mapped<bool> read_bool(const Place& place) {
    if (place.node.kind == Node::Kind::Scalar) {
        const yaml::Scalar value = yaml::resolve(place.node);
        if (const auto* boolean = std::get_if<bool>(&value)) return *boolean;
    }
    return invalid_type(place, "a boolean");
}

Mapped<Audit> read_audit(const Place& place) {
    constexpr std::string_view expected = "one of `none`, `admitted`, `all`";
    if (!yaml::is_string(place.node)) return invalid_type(place, expected);
    // Compared with the words that audit_text gives, so the accepted spellings follow that
    // function. The list of choices in `expected` is separate text and has to be kept in step by
    // hand.
    for (const Audit audit : {Audit::None, Audit::Admitted, Audit::All}) {
        if (place.node.text == audit_text(audit)) return audit;
    }
    return invalid_value(place, expected);
}

// An address or prefix, kept in its family's list; an entry that is none fails where it stands,
// with what it should be.
Mapped<void> read_prefix(const Place& item, AllowList& list) {
    if (!yaml::is_string(item.node)) {
        return invalid_type(item, "an IPv4 or IPv6 address or prefix");
    }
    // The parser supplies its own wording of what was expected, which is more exact than the
    // general phrase above.
    auto parsed = parse_prefix(item.node.text);
    if (!parsed) return invalid_value(item, parsed.error().expected);
    (parsed->ipv6 ? list.ipv6 : list.ipv4).push_back(std::move(parsed->prefix));
    return {};
}

Mapped<AllowList> read_allow(const Place& place) {
    if (place.node.kind != Node::Kind::Sequence) {
        return invalid_type(place, "a list of IPv4 and IPv6 addresses and prefixes");
    }
    AllowList allow;
    for (std::size_t i = 0; i < place.node.items.size(); ++i) {
        // The index becomes part of the path, so a bad third entry is reported as "allow[2]" under
        // its record. The first bad entry ends the reading.
        const Path path{&place.path, {}, i};
        auto read = read_prefix({*place.node.items[i], path}, allow);
        if (!read) return std::move(read).error();
    }
    return allow;
}

// The word `loopback` and addresses and prefixes, read as the allow list reads them.
Mapped<ExemptList> read_exempt(const Place& place) {
    if (place.node.kind != Node::Kind::Sequence) {
        return invalid_type(place, "a list of `loopback` and IPv4 and IPv6 addresses and prefixes");
    }
    ExemptList exempt;
    for (std::size_t i = 0; i < place.node.items.size(); ++i) {
        const Path path{&place.path, {}, i};
        const Place item{*place.node.items[i], path};
        // The word is tested before the prefix parser sees the item, which would otherwise have to
        // judge it as an address.
        if (yaml::is_string(item.node) && item.node.text == "loopback") {
            exempt.loopback = true;
            continue;
        }
        auto read = read_prefix(item, exempt.prefixes);
        if (!read) return std::move(read).error();
    }
    return exempt;
}

// A file's path, which must not depend on the daemon's working folder.
Mapped<std::string> read_absolute_path(const Place& place) {
    constexpr std::string_view expected = "an absolute path";
    if (!yaml::is_string(place.node)) return invalid_type(place, expected);
    // open() reads up to the first NUL, which a YAML string may hold ("\0").
    const std::string& path = place.node.text;
    if (!path.starts_with('/') || path.find('\0') != std::string::npos) {
        return invalid_value(place, expected);
    }
    return path;
}

// An optional field: a plain null leaves it absent, anything else is read by its type.
template <typename T, typename Read>
Mapped<void> read_optional(const Node& value, std::optional<T>& field, Read read) {
    // The null test comes before `read` runs, so readers called through here need no null case of
    // their own. The field then keeps what the fresh record holds, which differs from an explicit
    // empty value such as `allow: []`.
    if (yaml::is_null(value)) return {};
    auto result = read();
    if (!result) return std::move(result).error();
    field = std::move(*result);
    return {};
}

// One row of a record's table: the name in the file, whether a mapping must have it, and the
// function that stores its value in the record.
template <typename Record>
struct Field {
    std::string_view name;
    bool required;
    // A plain function pointer, so the lambdas in the tables must not capture anything. The reader
    // also gets the place of the whole record, for errors that are reported there instead of at
    // the value, as read_psk does.
    Mapped<void> (*read)(Record& record, const Place& value, const Place& record_place);
};

// A record from a mapping of its field names or, in the positional form, from a sequence of
// the values of its first `positional` fields in field order; fields added later are left out
// of that form, so that the sequences written before keep their length.
template <typename Record, std::size_t N>
Mapped<Record> read_record(const Place& place, std::string_view name,
                           const std::array<Field<Record>, N>& fields, std::size_t positional = N) {
    Record record{};
    const Node& node = place.node;
    if (node.kind == Node::Kind::Sequence) {
        // With four positional fields, a sequence of three values reads those three and then fails
        // at i = 3 with "invalid length 3". Excess values are found after the loop. Required
        // fields need no check on this path as long as they stand among the positional ones, as
        // `ports` does.
        for (std::size_t i = 0; i < positional; ++i) {
            if (i == node.items.size()) {
                return error_at(
                    place, fmt::format("invalid length {}, expected {} with {} elements", i, name,
                                       positional));
            }
            const Path path{&place.path, {}, i};
            auto read = fields[i].read(record, {*node.items[i], path, place.notes}, place);
            if (!read) return std::move(read).error();
        }
        if (node.items.size() > positional) {
            return error_at(place,
                            fmt::format("invalid length {}, expected sequence of {} elements",
                                        node.items.size(), positional));
        }
        return record;
    }
    if (node.kind != Node::Kind::Mapping) return invalid_type(place, name);

    // Marks the fields met so far, by their index in `fields`. It serves both the duplicate check
    // and the check for missing fields after the loop.
    std::array<bool, N> seen{};
    for (const auto& [key, value] : node.entries) {
        if (key->kind != Node::Kind::Scalar) {
            // The error points to the line and column of the key but names the path of the record,
            // since such a key has no text to extend the path with.
            return invalid_type({*key, place.path}, "field identifier");
        }
        std::size_t i = 0;
        while (i < N && fields[i].name != key->text) ++i;
        const Path path{&place.path, key->text, std::nullopt};
        if (i == N) {  // a key that names no field is skipped with its value
            if (place.notes) {
                // The path is rendered to a string now, because the Path objects behind it are
                // gone when the notes are looked at.
                place.notes->unknown_keys.push_back(
                    {path.text(), key->start.line, key->start.column});
            }
            continue;
        }
        // Counts the key and not its value: a field given first as null and then with a value is a
        // duplicate too. An error already returned from the first occurrence takes precedence.
        if (seen[i]) return error_at(place, fmt::format("duplicate field `{}`", fields[i].name));
        seen[i] = true;
        auto read = fields[i].read(record, {*value, path, place.notes}, place);
        if (!read) return std::move(read).error();
    }
    for (std::size_t i = 0; i < N; ++i) {
        // Only absence is caught here. A required field that is present but null has been handed
        // to its reader, which has to deal with it.
        if (fields[i].required && !seen[i]) {
            return error_at(place, fmt::format("missing field `{}`", fields[i].name));
        }
    }
    return record;
}

// A key's name: it is shown in --check and the audit records, where it has to stand out from
// the text around it.
Mapped<std::string> read_key_name(const Place& place) {
    constexpr std::string_view expected =
        "a name of 1 to 64 letters, digits, `.`, `_`, `-` and `@`";
    if (!yaml::is_string(place.node)) return invalid_type(place, expected);
    const std::string& name = place.node.text;
    // The length is counted in bytes, which equals characters because just ASCII is allowed. The
    // ranges are spelled out, so the locale has no influence.
    const bool allowed =
        !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-' || c == '@';
        });
    if (!allowed) return invalid_value(place, expected);
    return name;
}

Mapped<std::string> read_key_text(const Place& place) {
    if (!yaml::is_string(place.node)) return invalid_type(place, "a key in quotes");
    return place.node.text;
}

Mapped<std::uint64_t> read_time(const Place& place, DaySecond day_second) {
    constexpr std::string_view expected =
        "an ISO 8601 date or date-time such as 2027-01-31 or 2027-01-31T18:00:00+01:00";
    if (!yaml::is_string(place.node)) return invalid_type(place, expected);
    // The same date means different seconds for the two bounds: 2027-01-31 gives 00:00:00 UTC as
    // `not_before` and 23:59:59 UTC as `not_after`. Where a time is written, `day_second` has no
    // effect.
    const auto seconds = parse_iso_time(place.node.text, day_second);
    if (!seconds) return invalid_value(place, expected);
    return *seconds;
}

// A key entry's mapping as written: the key itself or its file, exactly one of them.
struct KeyFields {
    std::optional<std::string> name;
    std::optional<std::string> psk;
    std::optional<std::string> psk_file;
    std::optional<std::uint64_t> not_before;
    std::optional<std::uint64_t> not_after;
};

// Reached by name only, since read_key_entry allows no positional values, so the order of these
// rows carries no meaning.
const std::array<Field<KeyFields>, 5> key_fields = {{
    {"name", false,
     [](KeyFields& key, const Place& value, const Place&) {
         return read_optional(value.node, key.name, [&] { return read_key_name(value); });
     }},
    {"psk", false,
     [](KeyFields& key, const Place& value, const Place&) {
         return read_optional(value.node, key.psk, [&] { return read_key_text(value); });
     }},
    {"psk_file", false,
     [](KeyFields& key, const Place& value, const Place&) {
         return read_optional(value.node, key.psk_file, [&] { return read_absolute_path(value); });
     }},
    {"not_before", false,
     [](KeyFields& key, const Place& value, const Place&) {
         return read_optional(value.node, key.not_before,
                              [&] { return read_time(value, DaySecond::First); });
     }},
    {"not_after", false,
     [](KeyFields& key, const Place& value, const Place&) {
         return read_optional(value.node, key.not_after,
                              [&] { return read_time(value, DaySecond::Last); });
     }},
}};

// A mapping of key_fields; its file is read later, with the rest of the configuration.
Mapped<KeyEntry> read_key_entry(const Place& place) {
    // Zero positional fields are enough, as read_psk passes nothing but mappings to this function.
    auto fields = read_record(place, "a key", key_fields, 0);
    if (!fields) return std::move(fields).error();
    // A null value left its field absent, so `psk` set to null beside a `psk_file` is accepted as
    // the file form.
    if (fields->psk && fields->psk_file) {
        return error_at(place,
                        "both `psk` and `psk_file`: a key is written here or read from "
                        "its file, not both");
    }
    if (!fields->psk && !fields->psk_file) {
        return error_at(place, "missing field `psk` or `psk_file`");
    }
    // An entry with a file starts with an empty secret, which read_key_files fills in later. It
    // must run before the key is used. The values are listed in the member order of KeyEntry.
    return KeyEntry{std::move(fields->name), std::move(fields->psk).value_or(""),
                    std::move(fields->psk_file), fields->not_before, fields->not_after};
}

// A key string, or a list whose entries are key strings or key mappings; any other node fails
// at the record that holds it.
Mapped<Psk> read_psk(const Place& value, const Place& record) {
    const Node& node = value.node;
    if (yaml::is_string(node)) return Psk{node.text};
    if (node.kind == Node::Kind::Sequence) {
        std::vector<KeyEntry> keys;
        keys.reserve(node.items.size());
        for (std::size_t i = 0; i < node.items.size(); ++i) {
            const Node& item = *node.items[i];
            if (yaml::is_string(item)) {
                keys.push_back({std::nullopt, item.text, {}, {}, {}});
                continue;
            }
            // Leaves the loop with fewer keys than items, which the size comparison below turns
            // into the general error. With three items of which the second is a number, one key
            // stands against three items. An empty list compares 0 with 0 and gives an empty list
            // of keys.
            if (item.kind != Node::Kind::Mapping) break;
            const Path path{&value.path, {}, i};
            auto key = read_key_entry({item, path, value.notes});
            // A faulty key mapping reports its own error, which names the field at fault, in place
            // of the general one below.
            if (!key) return std::move(key).error();
            keys.push_back(std::move(*key));
        }
        if (keys.size() == node.items.size()) return Psk{std::move(keys)};
    }
    // The position is that of the record, while the added line names the path of the psk value
    // itself, so the reader can still find it.
    return explained(
        error_at(record, "data did not match any variant of untagged enum Psk"),
        fmt::format("{} must be a key in quotes, or a list of keys, each a key in quotes or a "
                    "mapping with psk or psk_file",
                    printable(value.path.text())));
}

using BudgetNumber = std::uint64_t GuessLimit::*;

// A number that replaces a budget's default when the mapping names it.
template <BudgetNumber member>
Mapped<void> read_budget_number(GuessLimit& limit, const Place& value, const Place&) {
    // The members are plain numbers holding their defaults, so null simply leaves the default in
    // place. read_optional does not fit here, because there is no optional to leave unset.
    if (yaml::is_null(value.node)) return {};
    auto number = read_unsigned(value, UINT64_MAX, "u64");
    if (!number) return std::move(number).error();
    limit.*member = *number;
    return {};
}

// Each instantiation of read_budget_number is a function of its own for one member, with the
// signature that a table row needs.
const std::array<Field<GuessLimit>, 3> guess_limit_fields = {{
    {"guesses", false, read_budget_number<&GuessLimit::guesses>},
    {"block", false, read_budget_number<&GuessLimit::block>},
    {"trust", false, read_budget_number<&GuessLimit::trust>},
}};

// `off`, or a mapping of guesses, block and trust; what it leaves out takes the defaults.
Mapped<GuessLimitSetting> read_guess_limit(const Place& place) {
    constexpr std::string_view expected = "`off` or a mapping of guesses, block and trust";
    if (place.node.kind == Node::Kind::Scalar) {
        // `off` gives a setting that is present but holds no limit. A null or omitted guess_limit
        // leaves the port's field unset instead, so the two remain distinguishable.
        if (yaml::is_string(place.node) && place.node.text == "off") return GuessLimitSetting{};
        return invalid_value(place, expected);
    }
    if (place.node.kind != Node::Kind::Mapping) return invalid_type(place, expected);
    // Starts from a default GuessLimit, so `{guesses: 10}` changes that number and keeps the
    // defaults of block and trust. Sequences were turned away above, hence no positional fields.
    auto limit = read_record(place, expected, guess_limit_fields, 0);
    if (!limit) return std::move(limit).error();
    return GuessLimitSetting{*limit};
}

// The first four rows, psk to reject, are also the positional form, so their order is part of the
// file format. New fields belong after them.
const std::array<Field<PortConfig>, 10> port_fields = {{
    {"psk", false,
     [](PortConfig& port, const Place& value, const Place& record) {
         return read_optional(value.node, port.psk, [&] { return read_psk(value, record); });
     }},
    {"period", false,
     [](PortConfig& port, const Place& value, const Place&) {
         return read_optional(value.node, port.period,
                              [&] { return read_unsigned(value, UINT64_MAX, "u64"); });
     }},
    {"tolerance", false,
     [](PortConfig& port, const Place& value, const Place&) {
         return read_optional(value.node, port.tolerance,
                              [&] { return read_unsigned(value, UINT64_MAX, "u64"); });
     }},
    {"reject", false,
     [](PortConfig& port, const Place& value, const Place&) {
         return read_optional(value.node, port.reject, [&] { return read_bool(value); });
     }},
    {"forward", false,
     [](PortConfig& port, const Place& value, const Place&) {
         return read_optional(value.node, port.forward, [&] { return read_bool(value); });
     }},
    {"audit", false,
     [](PortConfig& port, const Place& value, const Place&) {
         return read_optional(value.node, port.audit, [&] { return read_audit(value); });
     }},
    {"allow", false,
     [](PortConfig& port, const Place& value, const Place&) {
         return read_optional(value.node, port.allow, [&] { return read_allow(value); });
     }},
    {"connections", false,
     [](PortConfig& port, const Place& value, const Place&) {
         return read_optional(value.node, port.connections, [&]() -> Mapped<std::uint32_t> {
             auto connections = read_unsigned(value, UINT32_MAX, "u32");
             if (!connections) return std::move(connections).error();
             // The cast loses nothing, as read_unsigned has already refused numbers above
             // UINT32_MAX.
             return static_cast<std::uint32_t>(*connections);
         });
     }},
    {"exempt", false,
     [](PortConfig& port, const Place& value, const Place&) {
         return read_optional(value.node, port.exempt, [&] { return read_exempt(value); });
     }},
    {"guess_limit", false,
     [](PortConfig& port, const Place& value, const Place&) {
         return read_optional(value.node, port.guess_limit,
                              [&] { return read_guess_limit(value); });
     }},
}};

Mapped<PortConfig> read_port_config(const Place& place) {
    return read_record(place, "struct PortConfig", port_fields, 4);
}

// Port numbers as keys; a port given twice keeps its later entry, however it is written.
Mapped<std::map<std::uint16_t, PortConfig>> read_ports(const Place& place) {
    // Tested before the kind, so that a bare `ports:` gets the helpful explanation and not just
    // the type error.
    if (yaml::is_null(place.node)) {
        return explained(invalid_type(place, "a map"),
                         "ports has nothing under it: list the ports to protect below it, "
                         "indented (such as `22: {}`), or write `ports: {}` for none");
    }
    if (place.node.kind != Node::Kind::Mapping) return invalid_type(place, "a map");
    std::map<std::uint16_t, PortConfig> ports;
    std::map<std::uint16_t, std::size_t> lines;  // of each port's latest entry
    for (const auto& [key, value] : place.node.entries) {
        // A port number's errors are placed at the map, where the key belongs.
        const auto port = read_unsigned({*key, place.path}, UINT16_MAX, "u16");
        if (!port) return port.error();
        const Path path{&place.path, key->text, std::nullopt};
        const Place entry{*value, path, place.notes};
        // Catches `22:` with nothing below it. An empty mapping `22: {}` is not null and yields an
        // entry with no settings of its own.
        if (yaml::is_null(*value)) {
            return explained(
                invalid_type(entry, "struct PortConfig"),
                fmt::format("{} has nothing under it: write its settings below it, indented (such "
                            "as `psk: \"...\"`), or `{}: {{}}` to take everything from global",
                            printable(path.text()), printable(key->text)));
        }
        auto config = read_port_config(entry);
        if (!config) return std::move(config).error();
        const auto number = static_cast<std::uint16_t>(*port);
        if (const auto earlier = lines.find(number); earlier != lines.end() && place.notes) {
            place.notes->repeated_ports.push_back({number, earlier->second, key->start.line});
        }
        lines[number] = key->start.line;
        // The later entry replaces the earlier one whole, without merging their settings. Both
        // have been read by then, so a mistake in the replaced entry still fails the
        // configuration.
        ports.insert_or_assign(number, std::move(*config));
    }
    return ports;
}

// ports, global and leave_policy form the positional form, so their order is fixed and further
// fields go behind them. `ports` is read directly and not through read_optional, which would let a
// null pass as an absent field.
const std::array<Field<Config>, 5> config_fields = {{
    {"ports", true,
     [](Config& config, const Place& value, const Place&) -> Mapped<void> {
         auto ports = read_ports(value);
         if (!ports) return std::move(ports).error();
         config.ports = std::move(*ports);
         return {};
     }},
    {"global", false,
     [](Config& config, const Place& value, const Place&) {
         // global takes the same record as a port, including its positional form.
         return read_optional(value.node, config.global, [&] { return read_port_config(value); });
     }},
    {"leave_policy", false,
     [](Config& config, const Place& value, const Place&) {
         return read_optional(value.node, config.leave_policy, [&] { return read_bool(value); });
     }},
    {"nflog_group", false,
     [](Config& config, const Place& value, const Place&) {
         return read_optional(value.node, config.nflog_group_setting,
                              [&]() -> Mapped<std::uint16_t> {
                                  auto group = read_unsigned(value, UINT16_MAX, "u16");
                                  if (!group) return std::move(group).error();
                                  return static_cast<std::uint16_t>(*group);
                              });
     }},
    {"metrics_file", false,
     [](Config& config, const Place& value, const Place&) {
         return read_optional(value.node, config.metrics_file,
                              [&] { return read_absolute_path(value); });
     }},
}};

}  // namespace

Expected<Config, YamlError> parse_config(std::string_view text, MappingNotes* notes) {
    // `root` keeps the node tree alive for the whole read, which the nodes and key views held by
    // places and paths depend on.
    const auto root = yaml::read_document(text);
    if (!root) return root.error();
    const Path path;
    return read_record(Place{**root, path, notes}, "struct Config", config_fields, 3);
}

}  // namespace halvoran
