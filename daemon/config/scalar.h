// What a scalar means (YAML's core schema reading of plain scalars), and the words that name a
// node in the mapping's "invalid type" and "invalid value" messages.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "daemon/config/yaml_tree.h"

namespace halvoran::yaml {

struct Null {};
// An integer beyond 64 bits but within 128, in decimal with its sign.
struct BigInteger {
    std::string decimal;
};
// A string: the node's text.
struct String {};

// Booleans are true and false in lower case only; nulls are the empty text, ~ and null;
// integers are decimal with an optional sign, or 0x, 0o and 0b with an optional sign before
// the prefix. Negative integers are std::int64_t, all others std::uint64_t.
using Scalar = std::variant<Null, bool, std::uint64_t, std::int64_t, BigInteger, double, String>;

Scalar resolve(const Node& scalar);

// A plain null scalar, which leaves an optional field absent.
bool is_null(const Node& node);
bool is_string(const Node& node);

// What was found, for "invalid type: {unexpected}, expected {expected}": "unit value",
// "boolean `true`", "integer `5`", "integer `{n}` as u128", "floating point `1.5`",
// "string \"abc\"", "sequence" or "map".
std::string unexpected(const Node& node);

}  // namespace halvoran::yaml
