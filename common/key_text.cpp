/*
 * Cuts one line end off the caller's view, copying nothing.
 */
#include "common/key_text.h"

namespace halvoran {

std::string_view without_line_end(std::string_view text) {
    // Tested first, because "\r\n" also ends with "\n" and would keep its "\r".
    if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
    if (text.ends_with("\n")) return text.substr(0, text.size() - 1);
    return text;
}

}  // namespace halvoran
