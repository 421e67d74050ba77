/*
 * Checks how text is cut into rows at line feeds and how white space at a row's start is trimmed,
 * both compared with literal results.
 */
#include "daemon/nftables/rows.h"

#include <gtest/gtest.h>

namespace halvoran {
namespace {

using Rows = std::vector<std::string_view>;

TEST(RowsTest, SplitsAtLineFeedsAndDropsTheCarriageReturnBeforeOne) {
    EXPECT_EQ(split_rows(""), Rows{});
    EXPECT_EQ(split_rows("a"), Rows{"a"});
    EXPECT_EQ(split_rows("a\n"), Rows{"a"});
    // A line feed ends a row and does not open a new one, so only the second one adds an empty
    // row.
    EXPECT_EQ(split_rows("a\n\n"), (Rows{"a", ""}));
    EXPECT_EQ(split_rows("\na\r\nb"), (Rows{"", "a", "b"}));
    EXPECT_EQ(split_rows("a\rb\r"), Rows{"a\rb\r"});  // no line feed, no line end
}

TEST(RowsTest, TrimsUnicodeWhiteSpaceOnlyAtTheStart) {
    EXPECT_EQ(trim_leading_white_space("\t\t size 8 "), "size 8 ");
    EXPECT_EQ(trim_leading_white_space("\xC2\xA0\xE2\x80\x83\xE3\x80\x80}"), "}");
    EXPECT_EQ(trim_leading_white_space("\v\f\r\xC2\x85x"), "x");
    EXPECT_EQ(trim_leading_white_space(" \t "), "");
    // U+200B ZERO WIDTH SPACE is not White_Space.
    EXPECT_EQ(trim_leading_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
}

}  // namespace
}  // namespace halvoran
