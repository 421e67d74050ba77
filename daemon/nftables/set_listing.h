// Reading a set's listing back into the properties the daemon checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoran {

// A set's properties as read from its listing; each is absent when no row gave it.
struct SetProperties {
    std::optional<std::string> type_of;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> timeout;      // seconds
    std::optional<std::uint64_t> gc_interval;  // seconds

    bool operator==(const SetProperties&) const = default;
};

// Reads a listing made with numeric time output. Rows that say nothing the daemon checks are
// logged together as one warning, with the element list hidden.
SetProperties read_set_listing(std::string_view listing);

// The listing with the rows of its element list reduced to their leading white space and
// "<elements hidden>": the elements of a valid set are the numbers that open its port right now.
std::string hide_elements(std::string_view listing);

}  // namespace halvoran
