/*
 * Formats through localtime_r and strftime, and falls back to the bare number when either fails.
 */
#include "common/local_time.h"

#include <ctime>

namespace halvoran {

std::string local_time(std::uint64_t unix_seconds) {
    const auto time = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    char text[64];
    // strftime returns 0 when the text does not fit, and the buffer's contents are then
    // unspecified.
    if (localtime_r(&time, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local) == 0) {
        return "Unix time " + std::to_string(unix_seconds);
    }
    return text;
}

}  // namespace halvoran
