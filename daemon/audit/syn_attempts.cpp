#include "daemon/audit/syn_attempts.h"

#include <algorithm>

#include <fmt/format.h>

namespace halvoran {
namespace {

using namespace std::chrono_literals;

// A client waits a second for the answer to its first SYN, and each time it sends the SYN
// again, up to twice as long as the time before (Linux: 1, 2, 4, ... s; some clients wait a
// second more than once first). Linux gives up 127 s after the first SYN.
constexpr auto first_wait = 1s;
constexpr auto giving_up = 127s;
// How late a retransmission may come: timers and queues are not exact.
constexpr auto leeway = 500ms;

// When the attempt is over if no SYN comes after the one at `last`: as soon as that SYN is in,
// when the next one would come only after the client gave up.
SynAttempts::Time due_after(SynAttempts::Time first, SynAttempts::Time previous,
                            SynAttempts::Time last) {
    const auto wait =
        last == first ? SynAttempts::Time::duration(first_wait) : 2 * (last - previous);
    if (last + wait >= first + giving_up) return last;
    return last + wait + leeway;
}

AuditRecord counted(AuditRecord record, std::uint32_t syns) {
    if (syns > 1) record.text += fmt::format(" ({} SYNs)", syns);
    return record;
}

}  // namespace

bool SynAttempts::repeat(const Syn& syn, AuditRule rule, Time time) {
    const auto held = held_.find(syn);
    if (held == held_.end()) return false;
    Attempt& attempt = held->second;
    if (attempt.rule != rule || time > attempt.due || time < attempt.first) return false;
    ++attempt.syns;
    attempt.due = due_after(attempt.first, attempt.last, time);
    attempt.last = time;
    return true;
}

std::vector<AuditRecord> SynAttempts::start(const Syn& syn, AuditRule rule, AuditRecord record,
                                            Time time) {
    std::vector<AuditRecord> now;
    if (const auto held = held_.find(syn); held != held_.end()) {
        now.push_back(counted(std::move(held->second.record), held->second.syns));
        held_.erase(held);
    }
    if (rule == AuditRule::Admitted || held_.size() >= most_held_) {
        now.push_back(std::move(record));
        return now;
    }
    held_.emplace(syn,
                  Attempt{rule, std::move(record), 1, time, time, due_after(time, time, time)});
    return now;
}

std::vector<AuditRecord> SynAttempts::take_due(Time now) {
    return take(
        [](const Attempt& attempt, Time at) { return at >= attempt.due || at < attempt.first; },
        now);
}

std::vector<AuditRecord> SynAttempts::take_all() {
    return take([](const Attempt&, Time) { return true; }, {});
}

std::optional<SynAttempts::Time> SynAttempts::next_due() const {
    std::optional<Time> next;
    for (const auto& [syn, attempt] : held_) {
        if (!next || attempt.due < *next) next = attempt.due;
    }
    return next;
}

std::vector<AuditRecord> SynAttempts::take(bool (*over)(const Attempt&, Time), Time now) {
    std::vector<Attempt> ended;
    for (auto held = held_.begin(); held != held_.end();) {
        if (over(held->second, now)) {
            ended.push_back(std::move(held->second));
            held = held_.erase(held);
        } else {
            ++held;
        }
    }
    std::stable_sort(ended.begin(), ended.end(),
                     [](const Attempt& a, const Attempt& b) { return a.first < b.first; });
    std::vector<AuditRecord> records;
    records.reserve(ended.size());
    for (Attempt& attempt : ended) {
        records.push_back(counted(std::move(attempt.record), attempt.syns));
    }
    return records;
}

}  // namespace halvoran
