// The one text form of an operating-system error, shared by every message that shows one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvoran {

// The system's message for the error number followed by " (os error {code})",
// e.g. "No such file or directory (os error 2)".
std::string describe_os_error(int code);

// The error number of the last " (os error N)" in `text`, as describe_os_error() wrote it into a
// line: for a caller that gets lines, and must still tell errors apart. None where it has none.
std::optional<int> os_error_in(std::string_view text);

}  // namespace halvoran
