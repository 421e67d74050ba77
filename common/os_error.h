// The one text form of an operating-system error, shared by every message that shows one.
#pragma once

#include <string>

namespace halvoran {

// The system's message for the error number followed by " (os error {code})",
// e.g. "No such file or directory (os error 2)".
std::string describe_os_error(int code);

}  // namespace halvoran
