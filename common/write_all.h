// Writes the whole of a text, as write() alone may not.
#pragma once

#include <string_view>

namespace halvoran {

// Writes all of `text` to `fd`, again after a short write or a signal; false with errno set
// when a write fails.
bool write_all(int fd, std::string_view text);

}  // namespace halvoran
