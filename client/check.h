// --check: a knock proves the port's protection only when a plain connection does not get in.
#pragma once

#include <string>

#include "client/knock.h"
#include "client/options.h"
#include "common/expected.h"

namespace halvoran::knock {

// Tries one plain connection (the kernel's own sequence number) to the knock's address and
// port. Succeeds when the port refused it or left it unanswered; the error says the port is
// not protected, or why the check could not be made.
Expected<void, std::string> check_protection(const Options& options, const Knocked& knocked);

}  // namespace halvoran::knock
