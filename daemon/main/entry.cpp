/*
 * Takes the process through start-up and into the run phase, or into one of the commands that only
 * look. The steps have a fixed order: hold signals, cut capabilities, parse the command line,
 * branch to check, status or explain, then set up logging and signal flags and enter run(). A
 * start-up step that fails is reported and gives status 1, while a usage error keeps the parser's
 * status. A separate wrapper turns an escaping exception into a reported fatal error.
 */
#include "daemon/main/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/caps.h"
#include "daemon/core/logging.h"
#include "daemon/main/check.h"
#include "daemon/main/command_line.h"
#include "daemon/main/explain.h"
#include "daemon/main/fatal.h"
#include "daemon/main/run.h"
#include "daemon/main/signals.h"
#include "daemon/main/status.h"

namespace halvoran {

int fatal_on_exception(const std::function<int()>& body) {
    const auto fatal = [](std::string_view what) {
        report(Fatal{fmt::format("Fatal error: {}", what)});
        return 1;
    };
    try {
        return body();
    } catch (const std::exception& error) {
        return fatal(error.what());
    } catch (...) {
        return fatal("an exception of unknown type");
    }
}

int run_daemon(int argc, const char* const* argv) {
    HeldSignals held;
    // Before anything else, so that not even --help runs with more than CAP_NET_ADMIN.
    if (auto caps = drop_to_only_net_admin(); !caps) {
        const Error error(Error::Caps{std::move(caps).error()});
        // A failure to write to standard error has nowhere left to be told; the status tells.
        (void)std::fprintf(stderr, "Failed to drop caps, re-run as root?\n%s\n",
                           error.text().c_str());
        return 1;
    }

    const auto parsed = parse_command_line(argc, argv);
    if (const auto* early = std::get_if<EarlyExit>(&parsed)) return early->status;
    const auto& options = std::get<CommandLine>(parsed);
    // The commands that only look are ended by a signal as any program is.
    if (options.check || options.status || options.explain) held.release();
    // The parser lets at most one of these three options through, so the order of the tests does
    // not matter.
    if (options.check) return run_check(options.config);
    if (options.status) return run_status(options.json);
    if (options.explain) return run_explain(options.config, *options.explain);

    const auto level = options.debug ? spdlog::level::debug : spdlog::level::info;
    // Standard output alone is tested, because the log sink writes there.
    const bool journal = logging::is_journal_stream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
    if (auto installed =
            logging::install(std::make_shared<spdlog::sinks::stdout_sink_st>(), level, journal);
        !installed) {
        report(Fatal{fmt::format("Failed to set up logging: {}", installed.error().debug())});
        return 1;
    }
    logging::daemon().info("halvoran for nftables starting");

    // Signal handlers can only reach static storage.
    static SignalFlags flags;
    if (auto registered = register_signal_flags(flags); !registered) {
        report(Fatal{
            fmt::format("Failed to register signal handlers: {}", registered.error().debug())});
        return 1;
    }
    // Signals may be let through only now that the handlers are registered: released earlier, a
    // termination signal during start-up would meet the default action and kill the process
    // instead of setting a flag for run() to see.
    held.release();
    if (auto ran = run(options.config, flags, system_clock()); !ran) {
        report(ran.error());
        return 1;
    }
    return 0;
}

}  // namespace halvoran
