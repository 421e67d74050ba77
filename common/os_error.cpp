#include "common/os_error.h"

#include <cstring>

#include <fmt/format.h>

namespace halvoran {

std::string describe_os_error(int code) {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", message, code);
}

}  // namespace halvoran
