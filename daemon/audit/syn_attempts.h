// One audit record per connection attempt. A client whose SYN goes unanswered sends it again,
// from the same address and port with the same number: Linux about 1, 3, 7, 15, 31 and 63 s
// after the first, giving up some 127 s after it. Those retransmissions make one record, held
// until no further one can come in time and then written with their count.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/audit/audit_message.h"
#include "daemon/audit/audit_rule.h"

namespace halvoran {

class SynAttempts {
  public:
    using Time = std::chrono::system_clock::time_point;

    // What the SYNs of one attempt share.
    struct Syn {
        std::uint16_t port;
        std::string source;
        std::uint16_t source_port;
        std::uint32_t number;
        // The compiler's <=> compares each member's ordering with a literal 0, which the library
        // takes as a null pointer: clang-tidy 14 asks for nullptr in code that nobody wrote.
        auto operator<=>(const Syn&) const = default;  // NOLINT(modernize-use-nullptr)
    };

    // Holds at most `most_held` attempts: beyond them, a record is written at once, so that a
    // flood costs bounded memory.
    explicit SynAttempts(std::size_t most_held) : most_held_(most_held) {}

    // Counts `syn`, logged by `rule` when the kernel received it at `time`, into the held attempt
    // that it repeats in time; false when it starts an attempt of its own.
    bool repeat(const Syn& syn, AuditRule rule, Time time);
    // Starts the attempt of `syn`, whose record is `record`. Returns the records to write at
    // once, in order: a held attempt of the same SYN under another rule (as when a number that
    // was not published yet is admitted on a retry), then this one when it was admitted (its
    // retransmissions pass as part of the connection) or when no more attempts may be held.
    // A record of several SYNs ends its text with their count, " (3 SYNs)".
    std::vector<AuditRecord> start(const Syn& syn, AuditRule rule, AuditRecord record, Time time);

    // The records of the held attempts that are over at `now` (or began after it: the clock went
    // back), in the order the attempts began.
    std::vector<AuditRecord> take_due(Time now);
    // The records of every held attempt, in the order they began.
    std::vector<AuditRecord> take_all();
    // When the next held attempt is over; none while none is held.
    std::optional<Time> next_due() const;

  private:
    struct Attempt {
        AuditRule rule;
        AuditRecord record;
        std::uint32_t syns;
        Time first;
        Time last;
        Time due;  // when no further retransmission can come
    };

    std::vector<AuditRecord> take(bool (*over)(const Attempt&, Time), Time now);

    std::size_t most_held_;
    std::map<Syn, Attempt> held_;
};

}  // namespace halvoran
