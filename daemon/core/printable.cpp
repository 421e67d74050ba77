#include "daemon/core/printable.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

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

namespace {

std::string escaped(std::string_view bytes, bool keep_line_breaks) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto byte = static_cast<std::uint8_t>(bytes[at]);
        const Lead lead = byte < 0x80 ? Lead{1, 0, 0} : lead_of(byte);
        std::size_t valid = lead.width != 0 && at + lead.width <= bytes.size() ? lead.width : 0;
        for (std::size_t i = 1; i < valid; ++i) {
            const auto next = static_cast<std::uint8_t>(bytes[at + i]);
            if (!(i == 1 ? in(next, lead.low, lead.high) : in(next, 0x80, 0xBF))) valid = 0;
        }
        // A control character could end the log line and start one that reads as the daemon's
        // own, or move the terminal's cursor: C0 (line breaks and tabs too), DEL, and C1.
        const bool control =
            (valid == 1 && (byte < 0x20 || byte == 0x7F) && !(keep_line_breaks && byte == '\n')) ||
            (valid == 2 && byte == 0xC2 && static_cast<std::uint8_t>(bytes[at + 1]) < 0xA0);
        if (valid == 0 || control) {
            for (std::size_t i = 0; i < std::max<std::size_t>(valid, 1); ++i) {
                text += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(bytes[at + i]));
            }
            at += std::max<std::size_t>(valid, 1);
            continue;
        }
        text.append(bytes.substr(at, valid));
        at += valid;
    }
    return text;
}

}  // namespace

std::string printable(std::string_view bytes) { return escaped(bytes, false); }

std::string printable_lines(std::string_view bytes) { return escaped(bytes, true); }

}  // namespace halvoran
