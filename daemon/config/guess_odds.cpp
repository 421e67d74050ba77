/*
 * Estimates how long random guessing takes to hit one of a port's live sequence numbers and puts
 * the result into words. The count of live numbers and a guessing rate go into one division, whose
 * seconds are then rendered as a duration. The rate comes from the port's guessing budget, or is a
 * fixed 100,000 a second where the port has none. The report and the warning share these steps, so
 * their figures agree.
 */
#include "daemon/config/guess_odds.h"

#include <cmath>

#include <fmt/format.h>

namespace halvoran {
namespace {

constexpr double numbers = 4294967296.0;  // 2^32
constexpr double sources = 10'000;
// What one sender reached on a veth pair: no budget holds it back.
constexpr double unlimited_rate = 100'000;
constexpr double day = 86400;
constexpr double warn_below_with_budget = 30 * day;
constexpr double warn_below_without = 365 * day;

// The budget counts guesses a minute, the estimate works in seconds: 30 a minute become 0.5 a
// second.
double budget_rate(const GuessLimit& limit) { return static_cast<double>(limit.guesses) / 60; }

}  // namespace

std::uint64_t most_live_numbers(const Config& config, std::uint16_t port) {
    const PortTiming timing = config.timing(port);
    // The tolerance is rounded up to whole periods, and the current slot is added. With a period
    // of 30, a tolerance of 30 gives 2 slots and one of 31 gives 3. The period must not be zero
    // here.
    const std::uint64_t slots = 1 + (timing.tolerance + timing.period - 1) / timing.period;
    return config.key_count(port) * config.connections(port) * slots;
}

double seconds_to_guess(std::uint64_t live, double guesses_per_second) {
    // Infinity stands for a guess that cannot succeed: duration_text words it as "never", and it
    // passes both warning thresholds.
    if (live == 0 || guesses_per_second <= 0) return INFINITY;
    // Two live numbers at 0.5 guesses a second take 2^32 seconds, about 136 years.
    return numbers / (static_cast<double>(live) * guesses_per_second);
}

std::string duration_text(double seconds) {
    if (!std::isfinite(seconds)) return "never";
    // Each larger unit takes over at two of it, which keeps the rounded figure from dropping to 0
    // or 1 there: 7199 seconds read "120 min", 7200 read "2 h".
    if (seconds < 120) return fmt::format("{:.0f} s", seconds);
    if (seconds < 2 * 3600) return fmt::format("{:.0f} min", seconds / 60);
    if (seconds < 2 * day) return fmt::format("{:.0f} h", seconds / 3600);
    if (seconds < 2 * 365 * day) return fmt::format("{:.0f} days", seconds / day);
    return fmt::format("{:.0f} years", seconds / (365 * day));
}

std::string odds_text(const Config& config, std::uint16_t port) {
    const std::uint64_t live = most_live_numbers(config, port);
    const std::string numbers_live =
        fmt::format("at most {} number{} live at once", live, live == 1 ? "" : "s");
    const auto limit = config.guess_limit(port);
    if (!limit) {
        return fmt::format(
            "{}; without a guessing budget, a guess succeeds in {} expected for one source at "
            "100,000 SYNs a second",
            numbers_live, duration_text(seconds_to_guess(live, unlimited_rate)));
    }
    return fmt::format(
        "{}; a guess succeeds in {} expected for one source at its budget of {} wrong numbers a "
        "minute, in {} for 10,000 sources at theirs",
        numbers_live, duration_text(seconds_to_guess(live, budget_rate(*limit))), limit->guesses,
        duration_text(seconds_to_guess(live, sources * budget_rate(*limit))));
}

std::optional<std::string> odds_warning(const Config& config, std::uint16_t port) {
    const std::uint64_t live = most_live_numbers(config, port);
    const auto limit = config.guess_limit(port);
    if (!limit) {
        const double seconds = seconds_to_guess(live, unlimited_rate);
        // At this rate even a single live number is hit in about 12 hours, so a port without a
        // budget escapes the warning only with no live number at all.
        if (seconds >= warn_below_without) return std::nullopt;
        return fmt::format(
            "ports.{} has no guessing budget (guess_limit: off): one source sending 100,000 SYNs "
            "a second guesses one of its {} live numbers in {} expected",
            port, live, duration_text(seconds));
    }
    const double seconds = seconds_to_guess(live, budget_rate(*limit));
    // At 30 guesses a minute the 30 days are undercut from 3315 live numbers on.
    if (seconds >= warn_below_with_budget) return std::nullopt;
    return fmt::format(
        "ports.{}: one source guessing at its budget of {} wrong numbers a minute guesses one of "
        "its {} live numbers in {} expected: fewer keys, connections or a shorter tolerance "
        "(fewer live numbers), or a smaller budget (guess_limit.guesses) make that longer",
        port, limit->guesses, live, duration_text(seconds));
}

}  // namespace halvoran
