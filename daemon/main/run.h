// The run phase: load and apply the configuration, then hand over to the main loop until an exit
// signal.
#pragma once

#include <string>

#include "common/expected.h"
#include "daemon/main/clock.h"
#include "daemon/main/fatal.h"
#include "daemon/main/signals.h"

namespace halvoran {

// Returns once an exit signal ended the daemon cleanly, or with the error that ended it, which
// the caller reports.
Expected<void, Fatal> run(const std::string& config_path, SignalFlags& flags, Clock& clock);

}  // namespace halvoran
