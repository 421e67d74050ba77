#include "daemon/main/run.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/local_time.h"
#include "common/mac.h"
#include "daemon/audit/audit_log.h"
#include "daemon/config/config.h"
#include "daemon/core/logging.h"
#include "daemon/core/printable.h"
#include "daemon/main/apply.h"
#include "daemon/main/instance_guard.h"
#include "daemon/main/metrics_file.h"
#include "daemon/main/publish.h"
#include "daemon/main/service_notify.h"
#include "daemon/main/state_file.h"
#include "daemon/main/status_file.h"
#include "daemon/main/wall_clock.h"
#include "daemon/nftables/sets.h"
#include "daemon/nftables/table.h"
#include "daemon/nftables/table_watch.h"

namespace halvoran {
namespace {

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// The text of an error of the guard, the state file or the watch, the first steps that need
// privilege, with the way out when the kernel refused for want of it.
std::string start_error(const Error& error) {
    const auto* system = std::get_if<Error::System>(&error.kind());
    const bool refused = system && (system->source.code == EPERM || system->source.code == EACCES);
    return error.text() + (refused ? "; the daemon must run as root" : "");
}

std::string who(const ForeignChanges& changes) {
    std::vector<std::string> by = changes.by;
    if (changes.lost) by.push_back("notifications were lost");
    return fmt::format("{}", fmt::join(by, ", "));
}

// What the operator should know about a file, accepted or not; it is logged on every read, as
// the file may have changed without its contents changing (its mode, for one).
void log_warnings(const std::vector<std::string>& warnings) {
    for (const auto& warning : warnings) logging::daemon().warn("{}", warning);
}

class MainLoop {
  public:
    MainLoop(std::string config_path, SignalFlags& flags, NftChannel& nft, InstanceGuard guard,
             StateFile state_file, TableWatch watch, Protection protection, WallClockSteps clock,
             AuditLog audit, StatusFile status_file, std::uint64_t started)
        : config_path_(std::move(config_path)),
          flags_(flags),
          nft_(nft),
          guard_(std::move(guard)),
          state_file_(std::move(state_file)),
          watch_(std::move(watch)),
          state_(std::move(protection)),
          clock_(clock),
          audit_(std::move(audit)),
          status_file_(std::move(status_file)),
          started_(started) {
        follow_metrics_file();
    }

    int run() {
        while (true) {
            service::alive();
            check_clock();
            const auto now = epoch_now_s();
            if (!now) return clock_failed(now.error());
            // First, so that a signal that came during a long set-up or reload is acted on at
            // once. Exit before reload: a pending reload is pointless when the daemon stops.
            if (flags_.exit.load()) return exit_sequence(*now);
            if (flags_.reload.load()) {
                reload_sequence(*now);
                continue;  // the reload took time: publish for the time after it
            }
            restore_if_changed(*now);
            publish(*now);
            report();
            if (auto waited = wait_for_next_second(); !waited) return clock_failed(waited.error());
            audit_.summarise(nft_, std::chrono::steady_clock::now());
        }
    }

  private:
    // Waits until the next whole second of the wall clock, logging audit records as they come,
    // so that a record follows its SYN at once, letting the audit service do its bounded steps,
    // and restoring the table as soon as another process changed it. A signal does not cut the
    // wait short: the loop acts on its flags only at whole seconds.
    // Fails when the wall clock cannot be read.
    Expected<void, std::string> wait_for_next_second() {
        using Clock = std::chrono::steady_clock;
        const auto wall_ms = epoch_now_ms();
        if (!wall_ms) return wall_ms.error();
        const std::uint64_t ms = 1000 - *wall_ms % 1000;  // a full second on a whole second
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
        for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
            const auto until_step = audit_.next_step() - std::chrono::system_clock::now();
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                std::clamp<Clock::duration>(until_step, {}, end - now));
            // With nothing to read (fd -1), poll passes over the records.
            pollfd waiting[] = {{audit_.fd(), POLLIN, 0}, {watch_.fd(), POLLIN, 0}};
            poll(waiting, 2, static_cast<int>(left.count()));
            if (waiting[1].revents != 0) {
                const auto now_s = epoch_now_s();
                if (!now_s) return now_s.error();
                restore_if_changed(*now_s);
            }
            audit_.step(std::chrono::system_clock::now());
        }
        return {};
    }

    // A wall clock that cannot be read, or reads before 1970, leaves nothing sane to publish.
    // The table stays as it is: its ports stay protected while no new number comes.
    int clock_failed(const std::string& reason) {
        std::fprintf(stderr, "%s\n", reason.c_str());
        log_.error("{}", reason);
        log_.error("Fatal error, exiting");
        return 1;
    }

    // What --status and the metrics show that the table cannot: each file paces itself.
    void report() {
        status_file_.update({started_, state_.owned, audit_.knocks()});
        if (metrics_) {
            metrics_->update(std::chrono::steady_clock::now(), audit_.knocks(), state_.config,
                             activity_);
        }
    }

    // The metrics go where the configuration says, from the next report on.
    void follow_metrics_file() {
        const auto& wanted = state_.config.metrics_file;
        if (metrics_ && wanted && metrics_->path() == *wanted) return;
        metrics_.reset();
        if (wanted) metrics_.emplace(*wanted);
    }

    // A number is published once. Were a slot published again after the wall clock went back,
    // a number used back then could have left the set of used numbers by now and open the port
    // a second time.
    void check_clock() {
        const auto step = clock_.step();
        if (!step) return;
        ++activity_.clock_steps;
        const double seconds = static_cast<double>(*step) / 1000;
        if (*step > 0) {
            log_.warn("The wall clock stepped forward by {:.1f} s", seconds);
            return;
        }
        const std::uint64_t resume = hold_back_published(state_.config, state_.published);
        log_.warn(
            "The wall clock stepped back by {:.1f} s. Slots that were published already are not "
            "published again, so knocks may be refused until the clock reaches {}",
            -seconds, local_time(resume));
    }

    // Another process may have deleted or opened up what the daemon protects with. The table is
    // looked at when the kernel says that somebody else changed it, and again every second
    // until restoring it succeeds.
    void restore_if_changed(std::uint64_t now) {
        watch_.read(unrestored_);
        if (unrestored_.empty()) return;
        auto restored = restore_protection(nft_, state_, unrestored_, now);
        if (!restored) {
            log_.error("Unable to restore the table: {}", restored.error().text());
            return;
        }
        if (!restored->findings.empty()) {
            ++activity_.restores;
            std::string message = fmt::format(
                "Another process changed the table ({}): {}. Restored it with its live numbers",
                printable(who(unrestored_)),
                printable(fmt::format("{}", fmt::join(restored->findings, "; "))));
            if (restored->withheld_until) {
                message += fmt::format(
                    ". The numbers it used were lost with it, so the slots that were published "
                    "already are not published again: knocks may be refused until {}",
                    local_time(*restored->withheld_until));
            }
            log_.warn("{}", message);
        }
        unrestored_ = {};
    }

    void publish(std::uint64_t now) {
        const auto due = due_numbers(state_.config, state_.authenticators, now, state_.published);
        const auto failures = publish_numbers(nft_, due);
        for (const PublishFailure& failure : failures) {
            fmt::print(stderr, "Unable to publish a sequence number for port {}: {}\n",
                       failure.port, first_line(failure.error.text()));
        }
        if (due.empty() || !failures.empty()) return;
        std::uint64_t slot = now;
        for (const Number& number : due) {
            slot = std::min(slot, now - now % state_.config.timing(number.port).period);
        }
        if (const auto ms = epoch_now_ms()) {
            activity_.publish_lag = static_cast<double>(*ms - slot * 1000) / 1000;
        }
    }

    int exit_sequence(std::uint64_t now) {
        log_.info("Received exit signal");
        service::stopping();
        audit_.finish();
        keep_used_numbers(now);
        if (!cleanup(nft_, state_.config, state_.closed, state_.owned)) return 1;
        log_.info("Cleanup done, exiting");
        return 0;
    }

    // The table goes with the daemon, and with it the record of the numbers used so far; the
    // next start takes them from the state file. Should that fail, the file still says that
    // this run did not end cleanly, and the next start withholds the numbers it cannot check.
    void keep_used_numbers(std::uint64_t now) {
        auto used = read_used_numbers(nft_);
        auto saved = used ? state_file_.save(*used, now) : Result<>(std::move(used).error());
        if (!saved) {
            log_.error("Unable to keep the used numbers for the next start: {}",
                       saved.error().text());
        }
    }

    void reload_sequence(std::uint64_t now) {
        log_.info("Received reload signal");
        // Cleared before reading, so a SIGHUP during the reload leads to another one.
        flags_.reload.store(false);
        service::reloading();
        reload(now);
        service::ready();
    }

    void reload(std::uint64_t now) {
        std::vector<std::string> refused_warnings;
        auto loaded = read_config(config_path_, &refused_warnings);
        log_warnings(loaded ? loaded->warnings : refused_warnings);
        if (!loaded) {
            log_.error("Failed to reload config: {}", loaded.error().text());
            log_.error("Continuing with old config.");
        }
        Config candidate = loaded ? std::move(loaded->config) : state_.config;
        if (candidate == state_.config) {
            log_.info("No changes, not reapplying config");
            return;
        }
        // A refused transaction has changed nothing: the running configuration still protects
        // every port. Ending the daemon here would open them.
        auto applied = audit_.prepare(candidate);
        if (applied) applied = apply_config(nft_, state_, candidate, false, now);
        if (!applied) {
            audit_.abandon();
            log_.error("Failed to apply config: {}", applied.error().text());
            log_.error("Continuing with old config.");
            return;
        }
        audit_.adopt(candidate);
        follow_metrics_file();
        log_.info("Reloaded configuration");
    }

    std::string config_path_;
    SignalFlags& flags_;
    NftChannel& nft_;
    InstanceGuard guard_;
    StateFile state_file_;
    TableWatch watch_;
    Protection state_;
    WallClockSteps clock_;
    AuditLog audit_;
    StatusFile status_file_;
    std::uint64_t started_;  // Unix seconds
    std::optional<MetricsFile> metrics_;
    DaemonActivity activity_;
    ForeignChanges unrestored_;  // changes by others that the table has not been restored from
    spdlog::logger& log_ = logging::daemon();
};

// When the run before this one did not keep the numbers it saw used and its table is gone,
// nobody knows them: no number of the current slots is published, as any may have been used.
void withhold_current_slots(Protection& protection, std::uint64_t now, const PreviousRun& run) {
    std::uint64_t until = 0;
    for (const auto& [port, entry] : protection.config.ports) {
        const std::uint64_t period = protection.config.timing(port).period;
        const std::uint64_t slot = now - now % period;
        protection.published[port] = {slot, slot + period};
        until = std::max(until, slot + period);
    }
    logging::daemon().warn(
        "The last run did not keep the numbers it saw used ({}), and its table is gone: the "
        "numbers of the current slots are not published, so knocks may be refused until {}",
        printable(run.why), local_time(until));
}

}  // namespace

int run(const std::string& config_path, SignalFlags& flags) {
    auto& log = logging::daemon();
    // Before anything touches nftables: a second daemon would share the first one's table and
    // delete it when it stops.
    auto guard = InstanceGuard::acquire();
    if (!guard) {
        log.error("{}", start_error(guard.error()));
        log.error("Fatal error, exiting");
        return 1;
    }
    auto state_file = StateFile::open(std::getenv("STATE_DIRECTORY"));
    if (!state_file) {
        log.error("{}", start_error(state_file.error()));
        log.error("Fatal error, exiting");
        return 1;
    }
    auto status_file = StatusFile::open();
    if (!status_file) {
        log.error("{}", start_error(status_file.error()));
        log.error("Fatal error, exiting");
        return 1;
    }

    std::vector<std::string> refused_warnings;
    auto loaded = read_config(config_path, &refused_warnings);
    log_warnings(loaded ? loaded->warnings : refused_warnings);
    if (!loaded) {
        log.error("Unable to load config: {}", loaded.error().text());
        log.error("Fatal error, exiting");
        return 1;
    }
    const Config config = std::move(loaded->config);
    // Watching starts before the first change, so that no later change goes unnoticed.
    auto watch = TableWatch::open();
    if (!watch) {
        log.error("Unable to set up nftables: {}", start_error(watch.error()));
        log.error("Fatal error, exiting");
        return 1;
    }

    // Before the rules that log to it exist: a group that another process holds is no table's
    // business.
    AuditLog audit;
    if (auto prepared = audit.prepare(config); !prepared) {
        log.error("Unable to set up the audit records: {}", prepared.error().text());
        log.error("Fatal error, exiting");
        return 1;
    }

    // One context for the daemon's life: an owned table belongs to the context's socket, and
    // nobody else may change it.
    NftContext nft;
    if (auto recognised = watch->recognise(nft); !recognised) {
        log.error("Unable to set up nftables: {}", start_error(recognised.error()));
        log.error("Fatal error, exiting");
        return 1;
    }
    Protection protection;
    if (auto owned = try_owned_table(nft); owned) {
        protection.owned = true;
    } else {
        // nft's own words (a syntax error where nft 1.0 does not know the flags) read like a
        // fault, which this is not.
        log.debug("Giving the table an owner: {}", first_line(owned.error().text()));
        log.info(
            "nftables here cannot give the table an owner (nft 1.1 and Linux 6.9 can): other "
            "processes may change it, and the daemon restores it when they do");
    }
    // Watching the clock starts before the first number is published.
    WallClockSteps clock;
    const auto started = epoch_now_s();
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        log.error("{}", started.error());
        log.error("Fatal error, exiting");
        return 1;
    }
    const std::uint64_t now = *started;
    const PreviousRun previous = state_file->previous(now);
    protection.config = config;
    // A table that still stands holds the used numbers itself.
    if (previous.end == PreviousRun::End::Unknown) {
        if (auto held = read_table(nft); !held || !held->exists) {
            withhold_current_slots(protection, now, previous);
        }
    }
    if (auto applied = apply_config(nft, protection, config, true, now, previous.used); !applied) {
        log.error("Unable to set up nftables: {}", applied.error().text());
        log.error("Fatal error, cleaning up and exiting");
        (void)cleanup(nft, config, {}, protection.owned);
        return 1;
    }
    // The file still tells of the run before: the next start must not take it for this one's.
    if (auto marked = state_file->mark_running(now); !marked) {
        log.warn(
            "{}. The next start will not trust the file and, should the table be gone by then, "
            "will not publish the numbers of its current slots",
            marked.error().text());
    }
    audit.adopt(config);
    // Ready means that --status finds the counts too.
    status_file->update({now, protection.owned, audit.knocks()});
    log.info("Setup done, starting main loop");
    service::ready();
    return MainLoop(config_path, flags, nft, std::move(*guard), std::move(*state_file),
                    std::move(*watch), std::move(protection), clock, std::move(audit),
                    std::move(*status_file), now)
        .run();
}

}  // namespace halvoran
