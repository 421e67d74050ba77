// How long a guesser needs: a port's sequence numbers are 32 bits, so a random guess opens it with
// the odds of how many numbers are live at once, and a guesser tries as fast as the port's
// guessing budget lets one source, or many, try.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/config/config.h"

namespace halvoran {

// The most numbers of the port that open it at once: each key's `connections` in every slot that
// lives at once (the current one and those within the tolerance before it).
std::uint64_t most_live_numbers(const Config& config, std::uint16_t port);

// Expected seconds until one of `guesses_per_second` random guesses opens a port with
// `live` numbers live at once.
double seconds_to_guess(std::uint64_t live, double guesses_per_second);

// "136 years", "12 days", "5 h", "7 min", "40 s".
std::string duration_text(double seconds);

// What --check says of the port's odds: "at most 2 numbers live at once; a guess succeeds in 136
// years expected for one source at its budget of 30 wrong numbers a minute, in 5 days for 10,000
// sources at theirs", or, without a budget, for one source at 100,000 SYNs a second.
std::string odds_text(const Config& config, std::uint16_t port);

// A warning when one source at its budget guesses a number within 30 days, or, without a budget,
// one source at 100,000 SYNs a second within a year; none otherwise.
std::optional<std::string> odds_warning(const Config& config, std::uint16_t port);

}  // namespace halvoran
