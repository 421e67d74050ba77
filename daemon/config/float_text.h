// Floating-point numbers written for people: every digit that is needed and no exponent.
#pragma once

#include <string>

namespace halvoran {

// The shortest digits that read back as the same number, in positional notation, with at least
// one digit after the point: 1.5, 86400.0, 0.0001, inf, -inf and NaN.
std::string float_text(double value);

}  // namespace halvoran
