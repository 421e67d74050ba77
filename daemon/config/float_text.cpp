/*
 * Turns a double into plain positional text by taking the shortest scientific digits and the
 * exponent apart and setting the point anew, with zeros filled in where the digits do not reach
 * it.
 */
#include "daemon/config/float_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace halvoran {

std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // The scientific form gives the shortest digits; they are then placed around the point.
    char buffer[64];
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
    std::string out;
    if (text.starts_with('-')) {
        out = "-";
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    std::string digits(text.substr(0, e));
    if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
    int exponent = 0;
    // from_chars accepts a leading minus but no plus, so the plus of "e+04" is stepped over first.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exponent);

    // 86400 arrives as 8.64e+04: digits "864" and five places before the point, so two zeros and
    // ".0" follow. 0.0001 arrives as 1e-04: -3 places, so three zeros precede the 1.
    const long before_point = exponent + 1;
    const auto count = static_cast<long>(digits.size());
    if (before_point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-before_point), '0') + digits;
    } else if (before_point >= count) {
        out += digits + std::string(static_cast<std::size_t>(before_point - count), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(before_point)) + "." +
               digits.substr(static_cast<std::size_t>(before_point));
    }
    return out;
}

}  // namespace halvoran
