// The process entry: start-up, then the run phase.
#pragma once

namespace halvoran {

// Returns the process's exit status.
int run_daemon(int argc, const char* const* argv);

}  // namespace halvoran
