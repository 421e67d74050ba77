// The text of operating-system errors: made from an error number, and read back from a line.
#include "common/os_error.h"

#include <charconv>
#include <cstring>

namespace halvoran {

std::string describe_os_error(int code) {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::optional<int> os_error_in(std::string_view text) {
    constexpr std::string_view marker = " (os error ";
    const std::size_t at = text.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const char* digits = text.data() + at + marker.size();
    const char* end = text.data() + text.size();
    int code = 0;
    const auto [stop, error] = std::from_chars(digits, end, code);
    if (error != std::errc() || stop == end || *stop != ')') return std::nullopt;
    return code;
}

}  // namespace halvoran
