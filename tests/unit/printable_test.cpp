/*
 * Runs printable over a table of byte strings and compares each result with the text expected,
 * covering valid UTF-8, control characters and malformed sequences.
 */
#include "daemon/core/printable.h"

#include <gtest/gtest.h>

namespace halvoran {
namespace {

// In shown, a doubled backslash is one literal backslash, so "\\x0A" stands for four visible
// characters.
struct PrintableCase {
    const char* what;
    std::string bytes;
    std::string shown;
};

TEST(PrintableTest, EscapesEveryByteOutsideValidUtf8AndEveryControlCharacter) {
    // The C1 literal is split before "b" because b is a hex digit and would otherwise extend the
    // \x85 escape. In "\xE2\x82x" the sequence breaks off at x, so two bytes are escaped and x
    // stays.
    const PrintableCase cases[] = {
        {"ascii and multi-byte characters", "a \xC2\xA0 \xE2\x80\x83 \xF0\x9F\x94\x91",
         "a \xC2\xA0 \xE2\x80\x83 \xF0\x9F\x94\x91"},
        {"a line break that would start a forged line", "nft\n2026-12-17 ERROR x",
         "nft\\x0A2026-12-17 ERROR x"},
        {"tab, carriage return, escape and DEL", "\t\r\x1B[31m\x7F", "\\x09\\x0D\\x1B[31m\\x7F"},
        {"a C1 control character",
         "a\xC2\x85"
         "b",
         "a\\xC2\\x85b"},
        {"a Latin-1 comment", "comment \"caf\xE9\"", "comment \"caf\\xE9\""},
        {"a byte that starts nothing", "ab\xFF", "ab\\xFF"},
        {"a lone continuation byte", "\x80", "\\x80"},
        {"overlong two-byte form", "x\xC0\xAF", "x\\xC0\\xAF"},
        {"overlong three-byte form", "\xE0\x80\x80", "\\xE0\\x80\\x80"},
        {"UTF-16 surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"bad third byte keeps what follows", "\xE2\x82x", "\\xE2\\x82x"},
        {"text ends inside a sequence", "ok\xE2\x82", "ok\\xE2\\x82"},
        {"valid after invalid", "\xFF\xC3\xA9", "\\xFF\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.bytes), c.shown) << c.what;
}

}  // namespace
}  // namespace halvoran
