// The error that ends the daemon, reported once, by the one place that ends it.
#pragma once

#include <string>
#include <string_view>

namespace halvoran {

struct Fatal {
    std::string message;
    // The last line, after the message: what the daemon does about it.
    std::string_view ending = "Fatal error, exiting";
};

// Logs the message and the ending at ERROR, or writes them on standard error while there is no
// log yet.
void report(const Fatal& fatal);

}  // namespace halvoran
