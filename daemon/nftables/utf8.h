// Checks that text from libnftables is valid UTF-8 before the daemon reads it as text.
#pragma once

#include <optional>
#include <string_view>

#include "daemon/error.h"

namespace halvoran {

// Where the first invalid UTF-8 sequence of `text` begins and how long it is (none when the
// text ends inside the sequence); nothing when the whole text is valid.
std::optional<Utf8DecodeError> first_utf8_error(std::string_view text);

}  // namespace halvoran
