#include "daemon/main/run.h"

#include <cerrno>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "common/local_time.h"
#include "daemon/audit/audit_log.h"
#include "daemon/config/config.h"
#include "daemon/core/logging.h"
#include "daemon/core/printable.h"
#include "daemon/main/apply.h"
#include "daemon/main/instance_guard.h"
#include "daemon/main/main_loop.h"
#include "daemon/main/service_notify.h"
#include "daemon/main/state_file.h"
#include "daemon/main/status_file.h"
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

// When the run before this one did not keep the numbers it saw used and its table is gone,
// nobody knows them: no number of the current slots is published, as any may have been used.
void withhold_current_slots(Publisher& publisher, std::uint64_t now, const PreviousRun& run) {
    const std::uint64_t until = publisher.withhold_current(now);
    logging::daemon().warn(
        "The last run did not keep the numbers it saw used ({}), and its table is gone: the "
        "numbers of the current slots are not published, so knocks may be refused until {}",
        printable(run.why), local_time(until));
}

}  // namespace

Expected<void, Fatal> run(const std::string& config_path, SignalFlags& flags, Clock& clock) {
    auto& log = logging::daemon();
    // Before anything touches nftables: a second daemon would share the first one's table and
    // delete it when it stops.
    auto guard = InstanceGuard::acquire();
    if (!guard) return Fatal{start_error(guard.error())};
    auto state_file = StateFile::open(std::getenv("STATE_DIRECTORY"));
    if (!state_file) return Fatal{start_error(state_file.error())};
    auto status_file = StatusFile::open();
    if (!status_file) return Fatal{start_error(status_file.error())};

    std::vector<std::string> refused_warnings;
    auto loaded = read_config(config_path, &refused_warnings);
    for (const auto& warning : loaded ? loaded->warnings : refused_warnings) {
        log.warn("{}", warning);
    }
    if (!loaded) return Fatal{fmt::format("Unable to load config: {}", loaded.error().text())};
    const Config config = std::move(loaded->config);
    // Watching starts before the first change, so that no later change goes unnoticed.
    auto watch = TableWatch::open();
    if (!watch) {
        return Fatal{fmt::format("Unable to set up nftables: {}", start_error(watch.error()))};
    }
    // Before the rules that log to it exist: a group that another process holds is no table's
    // business.
    AuditLog audit;
    if (auto prepared = audit.prepare(config); !prepared) {
        return Fatal{
            fmt::format("Unable to set up the audit records: {}", prepared.error().text())};
    }

    // One context for the daemon's life: an owned table belongs to the context's socket, and
    // nobody else may change it.
    NftContext nft;
    if (auto recognised = watch->recognise(nft); !recognised) {
        return Fatal{fmt::format("Unable to set up nftables: {}", start_error(recognised.error()))};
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
    const auto started = clock.wall_s();
    if (!started) return Fatal{started.error()};
    const std::uint64_t now = *started;
    const PreviousRun previous = state_file->previous(now);
    protection.config = config;
    protection.publisher = Publisher(config, authenticators_for(config));
    for (const auto& [port, timing] : previous.timing) {
        protection.publisher.ran_under(port, timing, now);
    }
    // A table that still stands holds the used numbers itself.
    if (previous.end == PreviousRun::End::Unknown) {
        if (auto held = read_table(nft); !held || !held->exists) {
            withhold_current_slots(protection.publisher, now, previous);
        }
    }
    if (auto applied = apply_config(nft, protection, config, true, now, previous.used); !applied) {
        if (auto cleaned = cleanup(nft, config, {}, protection.owned); !cleaned) {
            log.error("Unable to clean up nftables: {}", cleaned.error().debug());
        }
        return Fatal{fmt::format("Unable to set up nftables: {}", applied.error().text()),
                     "Fatal error, cleaning up and exiting"};
    }
    // The file still tells of the run before: the next start must not take it for this one's.
    if (auto marked = state_file->mark_running(now); !marked) {
        log.warn(
            "{}. The next start will not trust the file and, should the table be gone by then, "
            "will not publish the numbers of its current slots",
            marked.error().text());
    }
    audit.adopt(config);
    // Ready means that --status finds the ports' forms and the counts too.
    status_file->update(daemon_status(protection, now, audit.knocks()));
    log.info("Setup done, starting main loop");
    service::ready();
    return MainLoop({config_path, flags, clock, nft, std::move(*guard), std::move(*state_file),
                     std::move(*watch), std::move(protection), std::move(audit),
                     std::move(*status_file), now})
        .run();
}

}  // namespace halvoran
