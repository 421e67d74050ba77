// The process entry: start-up, then the run phase.
#pragma once

#include <functional>

namespace halvoran {

// Returns the process's exit status.
int run_daemon(int argc, const char* const* argv);

// Runs `body` and returns its status; an exception that escapes it (bad_alloc from a huge
// configuration, say) is logged as a fatal error, as the log stands then (standard error before
// it exists), and gives status 1. The table is left as any fatal error leaves it: standing, so
// that its ports stay protected.
int fatal_on_exception(const std::function<int()>& body);

}  // namespace halvoran
