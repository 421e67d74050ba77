// The sources that the guessing budgets block, as the kernel reports each block: one WARN record
// per source and block, so that a flood from many sources cannot flood the log, at most a few a
// minute and a count of the rest; and how many are blocked now.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/policy.h"

namespace halvoran {

// A source as a budget counts it: an IPv4 address, or the /64 of an IPv6 one
// ("2001:db8:1:2::/64"); none for text that is no address.
std::optional<std::string> budget_source(const std::string& address);

class BlockedSources {
  public:
    using Clock = std::chrono::steady_clock;

    // Records written each minute, at most; the rest are counted into one line.
    static constexpr std::size_t records_a_minute = 10;

    // `source` (budget_source's text) was blocked at `now` for `limit.block` seconds after a
    // wrong number to `port`. The lines to write: its record, when it is new and one is due, after
    // the count of those held back in the minute before.
    std::vector<std::string> blocked(const std::string& source, std::uint16_t port,
                                     const GuessLimit& limit, Clock::time_point now);
    // Once the minute in which records were held back is over, the line that counts them.
    std::vector<std::string> held_back(Clock::time_point now);
    // The sources blocked at `now`, as reported.
    std::size_t count(Clock::time_point now) const;
    // The sources it remembers: those whose block has not ended, and those whose block ended
    // within the last minute. A flood of spoofed sources cannot make it grow beyond that.
    std::size_t remembered() const { return until_.size(); }

  private:
    // Starts a new minute when the last is over, after the line that counts what it held back,
    // and forgets the sources whose block has ended.
    void roll(Clock::time_point now, std::vector<std::string>& lines);

    std::map<std::string, Clock::time_point> until_;
    std::optional<Clock::time_point> minute_;  // the start of the minute being counted
    std::size_t written_ = 0;                  // in that minute
    std::size_t held_ = 0;                     // in that minute
};

}  // namespace halvoran
