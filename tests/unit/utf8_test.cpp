/*
 * Runs first_utf8_error over a table of byte strings and checks the offset at which the first
 * malformed sequence begins and how many bytes it spans.
 */
#include "daemon/nftables/utf8.h"

#include <gtest/gtest.h>

namespace halvoran {
namespace {

struct Utf8Case {
    const char* what;
    std::string text;
    std::optional<std::size_t> valid_up_to;  // none: the text is valid
    // None for an invalid text means that it ended before its last sequence was complete.
    std::optional<std::size_t> error_len;
};

TEST(Utf8Test, FindsWhereTheFirstInvalidSequenceBeginsAndItsLength) {
    // The length covers only the bytes that could still begin a character: in E2 82 x the first
    // two fit, giving 2, while after E0 the byte 80 is already out of range, giving 1.
    const Utf8Case cases[] = {
        {"ascii and multi-byte characters", "tab\t \xC2\xA0 \xE2\x80\x83 \xF0\x9F\x94\x91", {}, {}},
        {"a byte that starts nothing", "ab\xFF", 2, 1},
        {"a lone continuation byte", "\x80", 0, 1},
        {"overlong two-byte form", "x\xC0\xAF", 1, 1},
        {"overlong three-byte form", "\xE0\x80\x80", 0, 1},
        {"UTF-16 surrogate", "\xED\xA0\x80", 0, 1},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 1},
        {"bad third byte", "\xE2\x82x", 0, 2},
        {"bad fourth byte", "\xF0\x9F\x94x", 0, 3},
        {"text ends inside a sequence", "ok\xE2\x82", 2, std::nullopt},
        {"the first of two faults", "\xC3\xA9\xFF\xFF", 2, 1},
    };
    for (const auto& c : cases) {
        const auto error = first_utf8_error(c.text);
        ASSERT_EQ(error.has_value(), c.valid_up_to.has_value()) << c.what;
        if (!error) continue;
        EXPECT_EQ(error->valid_up_to, *c.valid_up_to) << c.what;
        EXPECT_EQ(error->error_len, c.error_len) << c.what;
    }
}

}  // namespace
}  // namespace halvoran
