#include "daemon/main/fatal.h"

#include <cstdio>

#include <spdlog/spdlog.h>

#include "daemon/core/logging.h"

namespace halvoran {

void report(const Fatal& fatal) {
    if (spdlog::get(logging::daemon_target)) {
        logging::daemon().error("{}", fatal.message);
        logging::daemon().error("{}", fatal.ending);
        return;
    }
    // Before logging is set up, standard error is the last place left: its failure cannot be told.
    (void)std::fprintf(stderr, "%s\n%.*s\n", fatal.message.c_str(),
                       static_cast<int>(fatal.ending.size()), fatal.ending.data());
}

}  // namespace halvoran
