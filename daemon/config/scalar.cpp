#include "daemon/config/scalar.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "daemon/config/float_text.h"
#include "daemon/core/printable.h"

namespace halvoran::yaml {
namespace {

__extension__ using u128 = unsigned __int128;

constexpr u128 u128_max = ~u128{0};
constexpr u128 i64_magnitude_max = u128{1} << 63;
constexpr u128 i128_magnitude_max = u128{1} << 127;

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::array<std::pair<std::string_view, unsigned>, 3> radix_prefixes = {
    {{"0x", 16}, {"0o", 8}, {"0b", 2}}};

bool starts_with_sign(std::string_view text) {
    return text.starts_with('+') || text.starts_with('-');
}

// Leading zeros before further digits make a string, as in YAML 1.2 (007, -01).
bool digits_but_not_number(std::string_view text) {
    if (starts_with_sign(text)) text.remove_prefix(1);
    return text.size() > 1 && text[0] == '0' &&
           text.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// Digits of the radix (letters in either case), nothing else; none when empty or beyond 128
// bits.
std::optional<u128> digits_value(std::string_view digits, unsigned radix) {
    if (digits.empty()) return std::nullopt;
    u128 value = 0;
    for (const char c : digits) {
        unsigned digit = radix;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'z') digit = static_cast<unsigned>(c - 'a') + 10;
        if (c >= 'A' && c <= 'Z') digit = static_cast<unsigned>(c - 'A') + 10;
        if (digit >= radix || value > (u128_max - digit) / radix) return std::nullopt;
        value = value * radix + digit;
    }
    return value;
}

// 22, +22, 0x16, +0x16: the magnitude of a non-negative integer.
std::optional<u128> non_negative(std::string_view text) {
    std::string_view rest = text;
    if (rest.starts_with('+')) rest.remove_prefix(1);
    for (const auto& [prefix, radix] : radix_prefixes) {
        if (!rest.starts_with(prefix)) continue;
        const std::string_view digits = rest.substr(prefix.size());
        if (starts_with_sign(digits)) return std::nullopt;
        if (const auto value = digits_value(digits, radix)) return value;
    }
    if (starts_with_sign(rest) || digits_but_not_number(text)) return std::nullopt;
    return digits_value(rest, 10);
}

// -22, -0x16: the magnitude of a negative integer.
std::optional<u128> negative(std::string_view text) {
    if (!text.starts_with('-')) return std::nullopt;
    const std::string_view rest = text.substr(1);
    for (const auto& [prefix, radix] : radix_prefixes) {
        if (!rest.starts_with(prefix)) continue;
        if (const auto value = digits_value(rest.substr(prefix.size()), radix)) return value;
    }
    if (digits_but_not_number(text)) return std::nullopt;
    return digits_value(rest, 10);
}

std::string decimal(u128 value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

std::optional<Scalar> integer(std::string_view text) {
    if (const auto magnitude = non_negative(text)) {
        if (*magnitude <= std::numeric_limits<std::uint64_t>::max()) {
            return static_cast<std::uint64_t>(*magnitude);
        }
        return BigInteger{decimal(*magnitude)};
    }
    if (const auto magnitude = negative(text)) {
        if (*magnitude <= i64_magnitude_max) {
            // Negating in unsigned arithmetic reaches the most negative value without overflow.
            return static_cast<std::int64_t>(-static_cast<std::uint64_t>(*magnitude));
        }
        // Not "-" + decimal(...): g++ 12 at -O3 reads that concatenation as an overlapping copy
        // (-Wrestrict).
        if (*magnitude <= i128_magnitude_max)
            return BigInteger{fmt::format("-{}", decimal(*magnitude))};
    }
    return std::nullopt;
}

// [-] (digits [. digits] | . digits) [(e|E) [+|-] digits], the digit groups before and after the
// point allowed to be empty when the other is not.
bool decimal_float_syntax(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - from;
    };
    if (i < text.size() && text[i] == '-') ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

// Numbers beyond the range of a double are strings; numbers too small for it are zero.
std::optional<double> floating_point(std::string_view text) {
    std::string_view rest = text;
    if (rest.starts_with('+')) {
        rest.remove_prefix(1);
        if (starts_with_sign(rest)) return std::nullopt;
    }
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
        return std::numeric_limits<double>::infinity();
    }
    if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
        return -std::numeric_limits<double>::infinity();
    }
    if (text == ".nan" || text == ".NaN" || text == ".NAN") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (!decimal_float_syntax(rest)) return std::nullopt;
    // The syntax is checked above, so the locale's decimal point (always '.' in the daemon,
    // which never changes the C locale) is the only thing strtod adds.
    const double value = std::strtod(std::string(rest).c_str(), nullptr);
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

Scalar resolve(const Node& scalar) {
    if (!scalar.plain) return String{};
    const std::string_view text = scalar.text;
    if (text.empty() || text == "~" || text == "null") return Null{};
    if (text == "true") return true;
    if (text == "false") return false;
    if (auto value = integer(text)) return *std::move(value);
    if (!digits_but_not_number(text)) {
        if (const auto value = floating_point(text)) return *value;
    }
    return String{};
}

bool is_null(const Node& node) {
    return node.kind == Node::Kind::Scalar && node.plain &&
           (node.text.empty() || node.text == "~" || node.text == "null");
}

bool is_string(const Node& node) {
    return node.kind == Node::Kind::Scalar && std::holds_alternative<String>(resolve(node));
}

std::string unexpected(const Node& node) {
    if (node.kind == Node::Kind::Sequence) return "sequence";
    if (node.kind == Node::Kind::Mapping) return "map";
    return std::visit(
        Overloaded{
            [](Null) -> std::string { return "unit value"; },
            [](bool value) { return fmt::format("boolean `{}`", value); },
            [](std::uint64_t value) { return fmt::format("integer `{}`", value); },
            [](std::int64_t value) { return fmt::format("integer `{}`", value); },
            [](const BigInteger& value) {
                return fmt::format("integer `{}` as {}", value.decimal,
                                   value.decimal.starts_with('-') ? "i128" : "u128");
            },
            [](double value) { return fmt::format("floating point `{}`", float_text(value)); },
            // quoted() leaves C1 controls, which YAML's \x85 and \u escapes can make.
            [&node](String) { return "string " + printable(quoted(node.text)); },
        },
        resolve(node));
}

}  // namespace halvoran::yaml
