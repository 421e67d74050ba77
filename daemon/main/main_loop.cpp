#include "daemon/main/main_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/local_time.h"
#include "daemon/core/logging.h"
#include "daemon/core/printable.h"
#include "daemon/main/service_notify.h"
#include "daemon/nftables/counts.h"
#include "daemon/nftables/layout.h"
#include "daemon/nftables/sets.h"
#include "daemon/nftables/snapshot.h"
#include "daemon/nftables/table.h"

namespace halvoran {
namespace {

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

std::string who(const ForeignChanges& changes) {
    std::vector<std::string> by = changes.by;
    if (changes.lost) by.emplace_back("notifications were lost");
    return fmt::format("{}", fmt::join(by, ", "));
}

// What the operator should know about a file, accepted or not; it is logged on every read, as
// the file may have changed without its contents changing (its mode, for one).
void log_warnings(const std::vector<std::string>& warnings) {
    for (const auto& warning : warnings) logging::daemon().warn("{}", warning);
}

void log_published(const std::vector<Number>& numbers) {
    for (const Number& number : numbers) {
        logging::daemon().debug("Allowing sequence {} for port {}", number.seq, number.port);
    }
}

// Where the audit records find a number that replaced a used one, which the index of each
// slot's first numbers does not hold.
AuditLog::Origins origins_of(const Publisher& publisher) {
    return [&publisher](std::uint16_t port, std::uint32_t seq,
                        std::uint64_t now) -> std::optional<NumberMatch> {
        const auto origin = publisher.origin(port, seq);
        if (!origin) return std::nullopt;
        const std::uint64_t period = publisher.timing(port).period;
        const auto current = static_cast<std::int64_t>(now / period);
        const auto slot = static_cast<std::int64_t>(origin->slot / period);
        return NumberMatch{origin->key + 1, origin->index + 1, slot - current, origin->slot};
    };
}

}  // namespace

MainLoop::MainLoop(LoopParts parts)
    : parts_(std::move(parts)),
      state_(parts_.protection),
      steps_(static_cast<std::int64_t>(parts_.clock.wall_ms().value_or(0)),
             parts_.clock.monotonic_ms()) {
    parts_.audit.set_origins(origins_of(state_.publisher));
    parts_.audit.set_wrong_numbers([this](std::uint16_t port, const std::string& source) {
        return wrong_numbers(port, source);
    });
    follow_metrics_file();
}

Expected<void, Fatal> MainLoop::run() {
    while (true) {
        service::alive();
        check_clock();
        const auto now = parts_.clock.wall_s();
        if (!now) return Fatal{now.error()};
        // First, so that a signal that came during a long set-up or reload is acted on at once.
        // Exit before reload: a pending reload is pointless when the daemon stops.
        if (parts_.flags.exit.load()) return exit_sequence(*now);
        if (parts_.flags.reload.load()) {
            reload_sequence(*now);
            continue;  // the reload took time: publish for the time after it
        }
        take_admissions(*now);
        restore_if_changed(*now);
        publish(*now);
        report();
        if (auto waited = wait_for_next_second(); !waited) return Fatal{waited.error()};
        parts_.audit.summarise(read_counters, std::chrono::steady_clock::now());
    }
}

// Waits until the next whole second of the wall clock, and meanwhile replaces each admitted
// number at once, logs audit records as they come, lets the audit service do its bounded steps,
// and restores the table as soon as another process changed it. A signal does not cut the wait
// short: the loop acts on its flags only at whole seconds. Fails when the wall clock cannot be
// read.
Expected<void, std::string> MainLoop::wait_for_next_second() {
    Clock& clock = parts_.clock;
    const auto wall_ms = clock.wall_ms();
    if (!wall_ms) return wall_ms.error();
    const std::int64_t end =
        clock.monotonic_ms() + static_cast<std::int64_t>(1000 - *wall_ms % 1000);
    for (std::int64_t now = clock.monotonic_ms(); now < end; now = clock.monotonic_ms()) {
        const auto until_step = std::chrono::ceil<std::chrono::milliseconds>(
            parts_.audit.next_step() - std::chrono::system_clock::now());
        const auto left = std::clamp<std::chrono::milliseconds>(
            until_step, {}, std::chrono::milliseconds(end - now));
        // With nothing to read (fd -1), poll passes over the records.
        pollfd waiting[] = {{parts_.audit.fd(), POLLIN, 0}, {parts_.watch.fd(), POLLIN, 0}};
        clock.wait(waiting, left);
        parts_.audit.step(std::chrono::system_clock::now());
        const auto now_s = clock.wall_s();
        if (!now_s) return now_s.error();
        take_admissions(*now_s);
        if (waiting[1].revents != 0) restore_if_changed(*now_s);
    }
    return {};
}

// A number is published once. Were a slot published again after the wall clock went back, a
// number used back then could have left the set of used numbers by now and open the port a
// second time.
void MainLoop::check_clock() {
    const auto wall_ms = parts_.clock.wall_ms();
    if (!wall_ms) return;  // the loop stops on it
    const auto step = steps_.step(static_cast<std::int64_t>(*wall_ms), parts_.clock.monotonic_ms());
    if (!step) return;
    ++activity_.clock_steps;
    const double seconds = static_cast<double>(*step) / 1000;
    auto& log = logging::daemon();
    if (*step > 0) {
        log.warn("The wall clock stepped forward by {:.1f} s", seconds);
        return;
    }
    const std::uint64_t resume = state_.publisher.hold_back();
    log.warn(
        "The wall clock stepped back by {:.1f} s. Slots that were published already are not "
        "published again, so knocks may be refused until the clock reaches {}",
        -seconds, local_time(resume));
}

// What the port's budget counted of the source's wrong numbers lately: the audit record of its
// admission says so, as a lucky guess is no user's admission.
std::uint64_t MainLoop::wrong_numbers(std::uint16_t port, const std::string& source) {
    const auto owner = budget_owner(state_.config, port);
    if (!owner) return 0;
    const bool ipv6 = source.ends_with("/64");
    const std::string key = ipv6 ? source.substr(0, source.size() - 3) : source;
    return read_source_count(budget_set_name(BudgetSet::Guessing, ipv6, *owner), key).value_or(0);
}

// Each admitted number makes way for its key's next number of the slot at once, so that a
// client's next connection finds one waiting.
void MainLoop::take_admissions(std::uint64_t now) {
    if (parts_.audit.take_lost()) state_.publisher.admissions_lost(now);
    for (const Admission& admission : parts_.audit.take_admissions()) {
        const Refill refill = state_.publisher.admitted(admission.port, admission.seq, now);
        if (refill.add.empty() && refill.remove.empty()) continue;
        log_published(refill.add);
        // A table that is gone or changed is restored with the number that replaces this one.
        if (auto replaced = replace_numbers(parts_.nft, refill.add, refill.remove); !replaced) {
            logging::daemon().warn("Unable to replace a used number of port {}: {}", admission.port,
                                   first_line(replaced.error().text()));
        }
    }
    make_room(now);
}

// A slot has no limit on connections, so the used numbers can outgrow the sets that the table
// was made with, and a full set refuses every admission. Before that, the table is made anew
// with room for twice as many.
void MainLoop::make_room(std::uint64_t now) {
    const auto size = set_size(state_.reference, invalidated_set);
    if (!size || state_.publisher.used_count() * 4 < *size * 3) return;
    auto& log = logging::daemon();
    if (auto made = apply_config(parts_.nft, state_, state_.config, false, now); !made) {
        log.error("Unable to make room for more used numbers: {}", made.error().text());
        return;
    }
    remade_ = true;
    log.info(
        "Made the table anew with room for {} numbers: the used ones filled three quarters "
        "of its sets",
        set_size(state_.reference, invalidated_set).value_or(0));
}

// Another process may have deleted or opened up what the daemon protects with. The table is
// looked at when the kernel says that somebody else changed it, and again every second until
// restoring it succeeds.
void MainLoop::restore_if_changed(std::uint64_t now) {
    parts_.watch.read(unrestored_);
    if (unrestored_.empty()) return;
    // Admissions logged before the change are known before the table is made anew.
    parts_.audit.read();
    take_admissions(now);
    auto restored = restore_protection(parts_.nft, state_, unrestored_, now);
    auto& log = logging::daemon();
    if (!restored) {
        log.error("Unable to restore the table: {}", restored.error().text());
        return;
    }
    remade_ = true;
    if (!restored->findings.empty()) {
        ++activity_.restores;
        std::string message = fmt::format(
            "Another process changed the table ({}): {}. Restored it with its live numbers",
            printable(who(unrestored_)),
            printable(fmt::format("{}", fmt::join(restored->findings, "; "))));
        if (restored->withheld_until) {
            message += fmt::format(
                ". The numbers it used were lost with it, and the daemon may have missed "
                "admissions (its log of them overflowed), so the slots that were published "
                "already are not published again: knocks may be refused until {}",
                local_time(*restored->withheld_until));
        }
        log.warn("{}", message);
    }
    unrestored_ = {};
}

void MainLoop::publish(std::uint64_t now) {
    const auto due = state_.publisher.due(now);
    log_published(due);
    const auto failures = publish_numbers(parts_.nft, due);
    for (const PublishFailure& failure : failures) {
        logging::daemon().error("Unable to publish a sequence number for port {}: {}", failure.port,
                                first_line(failure.error.text()));
    }
    if (due.empty() || !failures.empty()) return;
    std::uint64_t slot = now;
    for (const Number& number : due) {
        slot = std::min(slot, now - now % state_.publisher.timing(number.port).period);
    }
    if (const auto ms = parts_.clock.wall_ms()) {
        activity_.publish_lag = static_cast<double>(*ms - slot * 1000) / 1000;
    }
}

// What --status and the metrics show that the table cannot: each file paces itself.
void MainLoop::report() {
    if (std::exchange(remade_, false)) status_.ports = made_ports(state_);
    status_.started = parts_.started;
    status_.owned = state_.owned;
    status_.knocks = parts_.audit.knocks();
    parts_.status_file.update(status_);
    const auto now = std::chrono::steady_clock::now();
    if (!metrics_ || !metrics_->due(now)) return;
    activity_.blocked_sources = parts_.audit.blocked_sources();
    // A table that is being restored shows the counts of the last look.
    if (auto counters = read_counters()) activity_.counters = std::move(*counters);
    metrics_->update(now, parts_.audit.knocks(), state_.config, activity_);
}

// The metrics go where the configuration says, from the next report on.
void MainLoop::follow_metrics_file() {
    const auto& wanted = state_.config.metrics_file;
    if (metrics_ && wanted && metrics_->path() == *wanted) return;
    metrics_.reset();
    if (wanted) metrics_.emplace(*wanted);
}

Expected<void, Fatal> MainLoop::exit_sequence(std::uint64_t now) {
    auto& log = logging::daemon();
    log.info("Received exit signal");
    service::stopping();
    parts_.audit.finish();
    take_admissions(now);
    keep_used_numbers(now);
    if (auto cleaned = cleanup(parts_.nft, state_.config, state_.closed, state_.owned); !cleaned) {
        return Fatal{fmt::format("Unable to clean up nftables: {}", cleaned.error().debug())};
    }
    log.info("Cleanup done, exiting");
    return {};
}

// The table goes with the daemon, and with it the record of the numbers used so far; the next
// start takes them from the state file. The daemon knows each one, unless admissions went unseen:
// then only the table's set tells them all, and without it the file still says that this run did
// not end cleanly, so that the next start withholds the numbers it cannot check.
void MainLoop::keep_used_numbers(std::uint64_t now) {
    auto in_table = read_used_numbers(parts_.nft);
    if (in_table) state_.publisher.remember_used(*in_table, now);
    Result<> saved = {};
    if (in_table || state_.publisher.knows_every_use(now)) {
        saved = parts_.state_file.save(state_.publisher.used(now), state_.publisher.timings(), now);
    } else {
        saved = std::move(in_table).error();
    }
    if (!saved) {
        logging::daemon().error("Unable to keep the used numbers for the next start: {}",
                                saved.error().text());
    }
}

void MainLoop::reload_sequence(std::uint64_t now) {
    logging::daemon().info("Received reload signal");
    // Cleared before reading, so a SIGHUP during the reload leads to another one.
    parts_.flags.reload.store(false);
    service::reloading();
    reload(now);
    service::ready();
}

void MainLoop::reload(std::uint64_t now) {
    auto& log = logging::daemon();
    std::vector<std::string> refused_warnings;
    auto loaded = read_config(parts_.config_path, &refused_warnings);
    log_warnings(loaded ? loaded->warnings : refused_warnings);
    if (!loaded) {
        log.error("Failed to reload config: {}", loaded.error().text());
        log.error("Continuing with old config.");
    }
    Config candidate = loaded ? std::move(loaded->config) : state_.config;
    if (candidate == state_.config) {
        log.info("No changes, not reapplying config");
        return;
    }
    // The numbers used so far stay refused in the new table.
    parts_.audit.read();
    take_admissions(now);
    // A refused transaction has changed nothing: the running configuration still protects every
    // port. Ending the daemon here would open them.
    auto applied = parts_.audit.prepare(candidate);
    if (applied) applied = apply_config(parts_.nft, state_, candidate, false, now);
    if (!applied) {
        parts_.audit.abandon();
        log.error("Failed to apply config: {}", applied.error().text());
        log.error("Continuing with old config.");
        return;
    }
    parts_.audit.adopt(candidate);
    remade_ = true;
    follow_metrics_file();
    log.info("Reloaded configuration");
}

}  // namespace halvoran
