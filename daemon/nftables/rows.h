// Cutting nft's listings into rows, as the listing readers see them.
#pragma once

#include <string_view>
#include <vector>

namespace halvoran {

// The rows of `text`, cut at each "\n" with a "\r" right before it removed too; a final "\n"
// gives no extra empty row.
std::vector<std::string_view> split_rows(std::string_view text);

// `row` without its leading Unicode White_Space characters.
std::string_view trim_leading_white_space(std::string_view row);

}  // namespace halvoran
