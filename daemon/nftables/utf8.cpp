#include "daemon/nftables/utf8.h"

#include <cstdint>

namespace halvoran {
namespace {

bool in(std::uint8_t byte, std::uint8_t low, std::uint8_t high) {
    return byte >= low && byte <= high;
}

// The range the second byte of a sequence must fall in; it excludes overlong forms, UTF-16
// surrogates and code points above U+10FFFF. Zero width for a byte that cannot start one.
struct Lead {
    std::size_t width;
    std::uint8_t low;
    std::uint8_t high;
};

Lead lead_of(std::uint8_t byte) {
    if (in(byte, 0xC2, 0xDF)) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (in(byte, 0xE1, 0xEF)) return {3, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (in(byte, 0xF1, 0xF3)) return {4, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::optional<Utf8DecodeError> first_utf8_error(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<std::uint8_t>(text[at]);
        if (byte < 0x80) {
            ++at;
            continue;
        }
        const Lead lead = lead_of(byte);
        if (lead.width == 0) return Utf8DecodeError{at, 1};
        for (std::size_t i = 1; i < lead.width; ++i) {
            if (at + i == text.size()) return Utf8DecodeError{at, std::nullopt};
            const auto next = static_cast<std::uint8_t>(text[at + i]);
            const bool fits = i == 1 ? in(next, lead.low, lead.high) : in(next, 0x80, 0xBF);
            if (!fits) return Utf8DecodeError{at, i};
        }
        at += lead.width;
    }
    return std::nullopt;
}

}  // namespace halvoran
