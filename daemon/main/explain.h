// --explain: which key and time slot a sequence number belongs to, found from the configuration
// alone, for a number from a capture or a client's --print. It never shows another number.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "daemon/config/config.h"
#include "daemon/main/command_line.h"

namespace halvoran {

// Writes the answer on `out`: the key (its name, out of how many, its fingerprint, whether the
// slot lies outside the key's dates, and which of the slot's numbers when it has several), the
// slot (its start in local time and in Unix seconds, and how long its number is valid) and where
// the slot lies from the question's time (`now` when it names none); or that no key's number
// within an hour of that time is the number. A port that the configuration does not protect, or
// that has no key, is reported on `err`. Returns the exit status: 0 when found, 1 otherwise.
int explain_number(const Config& config, const Explain& question, std::uint64_t now,
                   std::ostream& out, std::ostream& err);

// Reads the configuration at `path`, after giving up every capability, and explains the number
// on standard output; a configuration that cannot be loaded is reported on standard error with
// status 1.
int run_explain(const std::string& path, const Explain& question);

}  // namespace halvoran
