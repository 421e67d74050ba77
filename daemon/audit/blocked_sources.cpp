/*
 * Turns reports of blocked sources into log lines, limited to records_a_minute for each counted
 * minute. blocked() notes when a block ends, ignores repeats while it lasts and counts what
 * exceeds the limit; roll() writes that count once the minute is over. held_back() has to be
 * called from time to time, since otherwise the count waits for the next new block.
 */
#include "daemon/audit/blocked_sources.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace halvoran {

std::optional<std::string> budget_source(const std::string& address) {
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) return address;
    if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return std::nullopt;
    // An IPv6 source keeps its first 8 bytes: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    std::array<char, INET6_ADDRSTRLEN> text{};
    inet_ntop(AF_INET6, bytes.data(), text.data(), text.size());
    return std::string(text.data()) + "/64";
}

void BlockedSources::roll(Clock::time_point now, std::vector<std::string>& lines) {
    if (minute_ && now - *minute_ < std::chrono::minutes(1)) return;
    if (held_ > 0) {
        lines.push_back(fmt::format(
            "Blocked {} more source{} in the last minute for sending wrong numbers (records of "
            "blocks are written {} a minute)",
            held_, held_ == 1 ? "" : "s", records_a_minute));
    }
    minute_ = now;
    written_ = 0;
    held_ = 0;
    std::erase_if(until_, [&](const auto& entry) { return entry.second <= now; });
}

std::vector<std::string> BlockedSources::blocked(const std::string& source, std::uint16_t port,
                                                 const GuessLimit& limit, Clock::time_point now) {
    std::vector<std::string> lines;
    if (const auto known = until_.find(source); known != until_.end() && known->second > now) {
        return lines;
    }
    until_[source] = now + std::chrono::seconds(limit.block);
    roll(now, lines);
    // Of 13 new blocks in one minute, 10 get records and 3 are held for the line that roll()
    // writes.
    if (written_ == records_a_minute) {
        ++held_;
        return lines;
    }
    ++written_;
    lines.push_back(fmt::format(
        "Blocked {} for {} s: it sent more than {} wrong numbers to protected ports within a "
        "minute, the last to port {}",
        source, limit.block, limit.guesses, port));
    return lines;
}

std::vector<std::string> BlockedSources::held_back(Clock::time_point now) {
    std::vector<std::string> lines;
    if (held_ > 0) roll(now, lines);
    return lines;
}

std::size_t BlockedSources::count(Clock::time_point now) const {
    // Entries past their end can stay until the next roll(), so they are left out by time here.
    return static_cast<std::size_t>(std::count_if(
        until_.begin(), until_.end(), [&](const auto& entry) { return entry.second > now; }));
}

}  // namespace halvoran
