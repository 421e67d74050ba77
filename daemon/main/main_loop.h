// The main loop: once a second it publishes the numbers of the slots that began, and in between it
// replaces each admitted number at once, writes the audit records, and restores the table when
// another process changed it; it reloads on SIGHUP and ends on an exit signal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.h"
#include "daemon/audit/audit_log.h"
#include "daemon/main/apply.h"
#include "daemon/main/clock.h"
#include "daemon/main/fatal.h"
#include "daemon/main/instance_guard.h"
#include "daemon/main/metrics_file.h"
#include "daemon/main/signals.h"
#include "daemon/main/state_file.h"
#include "daemon/main/status_file.h"
#include "daemon/main/wall_clock.h"
#include "daemon/nftables/context.h"
#include "daemon/nftables/table_watch.h"

namespace halvoran {

// What the loop runs on, set up by the run phase.
struct LoopParts {
    std::string config_path;
    SignalFlags& flags;
    Clock& clock;
    NftChannel& nft;
    InstanceGuard guard;
    StateFile state_file;
    TableWatch watch;
    Protection protection;
    AuditLog audit;
    StatusFile status_file;
    std::uint64_t started;  // Unix seconds
};

class MainLoop {
  public:
    explicit MainLoop(LoopParts parts);

    // Runs until an exit signal; returns once the daemon's protection is taken down as the
    // configuration asks, or with the error that ended it.
    Expected<void, Fatal> run();

  private:
    Expected<void, std::string> wait_for_next_second();
    void check_clock();
    std::uint64_t wrong_numbers(std::uint16_t port, const std::string& source);
    void take_admissions(std::uint64_t now);
    void make_room(std::uint64_t now);
    void restore_if_changed(std::uint64_t now);
    void publish(std::uint64_t now);
    void report();
    void follow_metrics_file();
    Expected<void, Fatal> exit_sequence(std::uint64_t now);
    void keep_used_numbers(std::uint64_t now);
    void reload_sequence(std::uint64_t now);
    void reload(std::uint64_t now);

    LoopParts parts_;
    Protection& state_;
    WallClockSteps steps_;
    std::optional<MetricsFile> metrics_;
    DaemonActivity activity_;
    ForeignChanges unrestored_;  // changes by others that the table has not been restored from
    DaemonStatus status_;        // what the status file tells
    bool remade_ = true;         // status_.ports is older than the daemon's last transaction
};

}  // namespace halvoran
