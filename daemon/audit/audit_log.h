// The audit records: who got in through a knock, with which key, and why a knock was refused,
// from the SYN headers that the audited rules log to the daemon's NFLOG group.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/audit/audit_message.h"
#include "daemon/audit/blocked_sources.h"
#include "daemon/audit/knock_counts.h"
#include "daemon/audit/nflog_socket.h"
#include "daemon/audit/number_index.h"
#include "daemon/audit/syn_attempts.h"
#include "daemon/audit/warning_limit.h"
#include "daemon/config/config.h"
#include "daemon/core/error.h"
#include "daemon/nftables/context.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// Connection attempts whose records wait for retransmissions, at most. An attempt is held for up
// to a minute, but under a flood of refused SYNs (logged at 10 a second per port by the kernel's
// limit) most end after 1.5 s without a retry.
inline constexpr std::size_t most_attempts_held = 1024;

// A number that a port's rules admitted, and so used up: every port's rules log each admission,
// audited or not, so that the daemon replaces the number at once and knows every used one.
struct Admission {
    std::uint16_t port;
    std::uint32_t seq;
    std::uint64_t time;  // of the SYN, Unix seconds
    bool operator==(const Admission&) const = default;
};

class AuditLog {
  public:
    // Where a number that the daemon published comes from, at `now` (Unix seconds), for records
    // of numbers that the index does not compute (those that replaced used ones).
    using Origins = std::function<std::optional<NumberMatch>(std::uint16_t port, std::uint32_t seq,
                                                             std::uint64_t now)>;
    // The wrong numbers that a source (as budget_source writes it) sent lately, as the port's
    // guessing budget counts them.
    using WrongNumbers =
        std::function<std::uint64_t(std::uint16_t port, const std::string& source)>;

    // Takes the NFLOG group that `config` names when it has any port and the group held now is
    // another (or none), so that a group held by another process fails before the new rules log
    // to it. Nothing else changes until adopt().
    Result<> prepare(const Config& config);
    // `config` is applied: the prepared group is the one read from now on (none without ports),
    // and the audited ports' keys are indexed anew; the counts of the keys that stay go on.
    void adopt(const Config& config);
    // `config` was not applied: the group read so far stays.
    void abandon();

    using Time = std::chrono::system_clock::time_point;

    // The socket to wait on for records; -1 when no port is audited.
    int fd() const { return socket_ ? socket_->fd() : -1; }
    // When the main loop should call step() again, at the latest, besides when records are
    // queued: a held attempt is over then, or the indexes have more to compute.
    Time next_step() const;
    // Takes every SYN queued, writes the records of the attempts that are over at `now`, and
    // when it is time, computes the next bounded part of the indexes; never blocks.
    void step(Time now);
    // Takes every SYN queued; never blocks.
    void read();
    // Takes one packet that an audited rule logged, as read() does for each: its record is
    // written at once when it was admitted, else when its connection attempt is over.
    void take(const LoggedPacket& packet);
    // At exit: takes every SYN queued and writes the records of all attempts held.
    void finish();
    // The table's counters, as the kernel counts them, or why they cannot be read.
    using CounterReader = std::function<Result<std::map<std::string, CounterValues>>()>;
    // Once a minute, for each port with `all`: how many refused SYNs the kernel's limit kept
    // from being recorded, from the port's counters (read with `read`, once a minute at most)
    // and the records that came.
    void summarise(const CounterReader& read, std::chrono::steady_clock::time_point now);

    // What the records written so far counted, per audited port and key.
    const Knocks& knocks() const { return counter_.knocks(); }

    // The admissions read since the last call, in the order the kernel logged them.
    std::vector<Admission> take_admissions() { return std::exchange(admissions_, {}); }
    // Whether the kernel dropped records since the last call, admissions among them perhaps.
    bool take_lost() { return std::exchange(lost_records_, false); }
    void set_origins(Origins origins) { origins_ = std::move(origins); }
    void set_wrong_numbers(WrongNumbers wrong_numbers) {
        wrong_numbers_ = std::move(wrong_numbers);
    }
    // The sources that the guessing budgets block now, as the kernel reported them.
    std::size_t blocked_sources() { return blocked_.count(std::chrono::steady_clock::now()); }

  private:
    struct Port {
        NumberIndex index;
        std::vector<KeyLabel> keys;
        PortTiming timing;
        std::uint32_t connections;
        Audit audit;
        std::uint64_t refusals_recorded = 0;            // since the last summary
        std::optional<std::uint64_t> refusals_counted;  // the counters at the last summary
    };

    // Logs each record, with its journal fields, and counts it.
    void write(const std::vector<AuditRecord>& records);
    // Computes at most index_step numbers of the ports' indexes, each port in turn; returns
    // whether some index has more to compute.
    bool grow_indexes(std::uint64_t now);

    // Writes the record of a block by the budget named after port `budget`, once per source and
    // block.
    void note_block(const LoggedSyn& syn, std::uint16_t budget);
    void warn(const std::vector<std::string>& lines, std::uint16_t port, const std::string& source);

    std::vector<Admission> admissions_;
    bool lost_records_ = false;
    Origins origins_;
    WrongNumbers wrong_numbers_;
    std::map<std::uint16_t, GuessLimit> budgets_;  // of every port with one
    BlockedSources blocked_;
    std::optional<NflogSocket> socket_;
    std::uint16_t group_ = 0;
    std::optional<NflogSocket> prepared_;
    std::map<std::uint16_t, Port> ports_;
    std::uint16_t grown_last_ = 0;  // the port whose index grew last
    Time next_growth_;
    SynAttempts attempts_{most_attempts_held};
    KnockCounter counter_;
    WarningLimit skipped_{std::chrono::minutes(1)};
    WarningLimit lost_{std::chrono::minutes(1)};
    std::uint64_t malformed_ = 0;  // skipped since the last read
    std::string_view malformed_reason_;
    std::chrono::steady_clock::time_point last_summary_;
    // The counters are read at once after adopt(), so that the first minute counts too.
    bool counted_ = false;
};

}  // namespace halvoran
