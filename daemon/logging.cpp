/*
 * Lays out log records as time, level, logger name and message, and keeps two named loggers in
 * spdlog's global registry, both writing to one shared sink. install gives the sink its formatter
 * and registers the loggers; daemon and nftables look them up by name at each call, and get a
 * logger without sinks until then. rfc3339_local supplies each record's time.
 */
#include "daemon/logging.h"

#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/spdlog.h>

namespace halvoran::logging {
namespace {

std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARN";
        default:
            return "ERROR";
    }
}

class LineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        fmt::format_to(std::back_inserter(dest), "{} {} {} - {}\n", rfc3339_local(msg.time),
                       level_text(msg.level), msg.logger_name, msg.payload);
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }
};

spdlog::logger& installed_or_silent(const char* target) {
    // The reference outlives this local pointer because the registry holds the logger too;
    // dropping it from the registry ends that.
    if (auto logger = spdlog::get(target)) return *logger;
    static spdlog::logger silent("silent");  // no sinks
    return silent;
}

}  // namespace

Result<> install(spdlog::sink_ptr sink, spdlog::level::level_enum level) {
    if (spdlog::get(daemon_target) || spdlog::get(nftables_target)) {
        return Error(Error::InitLogging{});
    }
    try {
        sink->set_formatter(std::make_unique<LineFormatter>());
        for (const char* target : {daemon_target, nftables_target}) {
            auto logger = std::make_shared<spdlog::logger>(target, sink);
            logger->set_level(level);
            // A pipe, a file or the journal must see every record as it happens.
            logger->flush_on(spdlog::level::trace);
            spdlog::register_logger(logger);
        }
    } catch (const spdlog::spdlog_ex& e) {
        // Takes out a logger registered before the failure, so that a later install is not
        // refused. It empties the whole registry, spdlog's default logger included.
        spdlog::drop_all();
        return Error(Error::ConfigureLogging{{{e.what()}}});
    }
    return {};
}

spdlog::logger& daemon() { return installed_or_silent(daemon_target); }
spdlog::logger& nftables() { return installed_or_silent(nftables_target); }

std::string rfc3339_local(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since_epoch = time.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
    // The casts truncate toward zero: 0.25 s before the epoch gives 0 s and -250,000,000 ns, which
    // becomes -1 s and 750,000,000 ns.
    if (nanos < 0) {  // before 1970 the remainder is negative
        secs -= seconds(1);
        nanos += 1'000'000'000;
    }

    const std::time_t t = secs.count();
    std::tm local{};
    localtime_r(&t, &local);

    std::string fraction;
    // The coarsest unit is tried first: 120,000,000 ns gives ".120", 120,500,000 ns gives
    // ".120500".
    if (nanos % 1'000'000 == 0 && nanos != 0) {
        fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0 && nanos != 0) {
        fraction = fmt::format(".{:06}", nanos / 1'000);
    } else if (nanos != 0) {
        fraction = fmt::format(".{:09}", nanos);
    }

    const long offset = local.tm_gmtoff;
    // The sign is printed apart, so the division works on the magnitude: -12600 s is 210 minutes,
    // shown as "-03:30".
    const long offset_minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       fraction, offset < 0 ? '-' : '+', offset_minutes / 60, offset_minutes % 60);
}

}  // namespace halvoran::logging
