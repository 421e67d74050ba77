// The run phase: load and apply the configuration, then loop once a second until an exit
// signal, reloading on SIGHUP.
#pragma once

#include <string>

#include "daemon/main/signals.h"

namespace halvoran {

// Returns the process's exit status.
int run(const std::string& config_path, SignalFlags& flags);

}  // namespace halvoran
