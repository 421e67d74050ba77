#include "daemon/main/run.h"

#include <cerrno>
#include <ctime>
#include <map>
#include <optional>

#include "common/mac.h"
#include "daemon/config/config.h"
#include "daemon/logging.h"
#include "daemon/main/apply.h"
#include "daemon/main/publish.h"
#include "daemon/nftables/sets.h"

namespace halvoran {
namespace {

// Sleeps until the next whole second of the wall clock. A signal does not cut the sleep short:
// the loop acts on its flags only at whole seconds.
void sleep_to_next_second() {
    const std::uint64_t ms = 1000 - epoch_now_ms() % 1000;  // a full second on a whole second
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// What the operator should know about a file that was accepted; it is logged on every read, as
// the file may have changed without its contents changing (its mode, for one).
void log_warnings(const LoadedConfig& loaded) {
    for (const auto& warning : loaded.warnings) logging::daemon().warn("{}", warning);
}

class MainLoop {
  public:
    MainLoop(std::string config_path, SignalFlags& flags, Config config,
             Authenticators authenticators)
        : config_path_(std::move(config_path)),
          flags_(flags),
          config_(std::move(config)),
          authenticators_(std::move(authenticators)) {}

    int run() {
        while (true) {
            publish_pass(config_, authenticators_, epoch_now_s(), last_published_,
                         add_sequence_with_timeout);
            sleep_to_next_second();
            // Exit before reload: a pending reload is pointless when the daemon stops.
            if (flags_.exit.load()) return exit_sequence();
            if (flags_.reload.load()) {
                if (auto status = reload_sequence()) return *status;
            }
        }
    }

  private:
    int exit_sequence() {
        log_.info("Received exit signal");
        if (!cleanup(config_)) return 1;
        log_.info("Cleanup done, exiting");
        return 0;
    }

    // The exit status when the reload ends the daemon; none when it goes on.
    std::optional<int> reload_sequence() {
        log_.info("Received reload signal");
        // Cleared before reading, so a SIGHUP during the reload leads to another one.
        flags_.reload.store(false);

        auto loaded = read_config(config_path_);
        if (!loaded) {
            log_.error("Failed to reload config: {}", loaded.error().text());
            log_.error("Continuing with old config.");
        } else {
            log_warnings(*loaded);
        }
        Config candidate = loaded ? std::move(loaded->config) : config_;
        if (candidate == config_) {
            log_.info("No changes, not reapplying config");
            return std::nullopt;
        }

        if (auto applied = apply_config(authenticators_, candidate, &config_); !applied) {
            log_.error("Failed to apply config: {}", applied.error().text());
            log_.error("System may be in inconsistent state!");
            log_.error("Fatal error, cleaning up and exiting.");
            (void)cleanup(candidate);
            if (candidate.leave_policy.value_or(false)) {
                // With leave_policy a clean-up only covers the ports of its configuration, so
                // the ports that only the previous one had are closed as well. They are closed
                // even when the previous configuration would have deleted the table: that would
                // open every port the line above has just closed.
                Config previous = config_;
                previous.leave_policy = true;
                (void)cleanup(previous);
            }
            return 1;
        }
        config_ = std::move(candidate);
        last_published_.clear();  // every port publishes again with its new authenticators
        log_.info("Reloaded configuration");
        return std::nullopt;
    }

    std::string config_path_;
    SignalFlags& flags_;
    Config config_;
    Authenticators authenticators_;
    std::map<std::uint16_t, std::uint64_t> last_published_;
    spdlog::logger& log_ = logging::daemon();
};

}  // namespace

int run(const std::string& config_path, SignalFlags& flags) {
    auto& log = logging::daemon();
    auto loaded = read_config(config_path);
    if (!loaded) {
        log.error("Unable to load config: {}", loaded.error().text());
        log.error("Fatal error, exiting");
        return 1;
    }
    log_warnings(*loaded);
    Config config = std::move(loaded->config);

    Authenticators authenticators;
    if (auto applied = apply_config(authenticators, config, nullptr); !applied) {
        log.error("Unable to set up nftables: {}", applied.error().text());
        log.error("Fatal error, cleaning up and exiting");
        (void)cleanup(config);
        return 1;
    }
    log.info("Setup done, starting main loop");
    return MainLoop(config_path, flags, std::move(config), std::move(authenticators)).run();
}

}  // namespace halvoran
