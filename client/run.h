// What halvoran-knock does with its options: make a key, show a fingerprint or a number, or
// knock and then check the port, hand the connection over, or relay it.
#pragma once

#include <string>

#include "client/options.h"
#include "common/expected.h"

namespace halvoran::knock {

// Carries out `options`, saying on standard error what the user should know on the way. The
// error is the last line to say, or empty when everything is said; either way the process
// then exits with status 1. SIGPIPE must be ignored, so that a reader that goes away is an
// error rather than death.
Expected<void, std::string> run(const Options& options);

}  // namespace halvoran::knock
