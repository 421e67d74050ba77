#include "daemon/nftables/rows.h"

#include <cstdint>

namespace halvoran {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the character at the start of `text`; returns its length in bytes, 0 for a byte that
// starts no character. A listing may hold bytes that are not UTF-8 (another table's comment): a
// broken sequence decodes to some character, which at worst trims a little junk.
std::size_t decode(std::string_view text, char32_t& c) {
    const auto byte = static_cast<std::uint8_t>(text[0]);
    std::size_t length = byte < 0x80    ? 1
                         : byte >= 0xF0 ? 4
                         : byte >= 0xE0 ? 3
                         : byte >= 0xC0 ? 2
                                        : 0;
    if (length == 0 || length > text.size()) return 0;
    c = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        c = (c << 6) | (static_cast<std::uint8_t>(text[i]) & 0x3F);
    }
    return length;
}

}  // namespace

std::vector<std::string_view> split_rows(std::string_view text) {
    std::vector<std::string_view> rows;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view row = text.substr(0, end);
        if (end != std::string_view::npos && row.ends_with('\r')) row.remove_suffix(1);
        rows.push_back(row);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return rows;
}

std::string_view trim_leading_white_space(std::string_view row) {
    char32_t c = 0;
    while (!row.empty()) {
        const std::size_t length = decode(row, c);
        if (length == 0 || !is_white_space(c)) break;
        row.remove_prefix(length);
    }
    return row;
}

}  // namespace halvoran
