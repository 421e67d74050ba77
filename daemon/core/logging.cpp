/*
 * Sets up the daemon's two named loggers on one shared sink and decides how each record reaches
 * the journal or a plain stream. install gives the sink a LineFormatter and, for the journal,
 * wraps it in a JournalSink, which sends entries with fields and falls back to the wrapped stream
 * when that fails. log_with_fields hands extra fields to that sink through a thread-local pointer
 * that is set only during the logging call. Until install has succeeded, daemon() and nftables()
 * return a logger without sinks, so records logged then are dropped.
 */
#include "daemon/core/logging.h"

#include <sys/stat.h>
#include <sys/uio.h>

#include <charconv>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/spdlog.h>
// The code's place in the daemon says nothing to whoever reads the journal.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace halvoran::logging {
namespace {

// The default covers err and also critical, so both read as ERROR.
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

// Writes one record as time, level, logger name and message. The journal flag is fixed at
// construction and clone passes it on; a copy without it would write lines that carry no priority.
class LineFormatter final : public spdlog::formatter {
  public:
    explicit LineFormatter(bool journal) : journal_(journal) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string line = fmt::format("{} {} {} - {}\n", rfc3339_local(msg.time),
                                             level_text(msg.level), msg.logger_name, msg.payload);
        // journald reads every line as an entry of its own: each carries the record's priority.
        const std::string out = journal_ ? with_priority(line, syslog_priority(msg.level)) : line;
        dest.append(out.data(), out.data() + out.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>(journal_);
    }

  private:
    bool journal_;
};

// The fields of the record being logged by log_with_fields, for the journal's sink, which spdlog
// calls within the logging call.
thread_local const std::vector<Field>* record_fields = nullptr;

// journalctl names the entries of a process by this, as it names the lines of its output stream.
constexpr std::string_view syslog_identifier = "halvoran-nftables";

// stat follows symbolic links, so a link to a socket counts. A path that is missing or cannot be
// examined gives false.
bool is_socket(const std::string& path) {
    struct stat status = {};
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Prefers native journal entries and keeps the stream as a fallback for each record. The formatter
// and pattern go to the fallback alone, since a native entry carries the bare message with its
// level as a field.
class JournalSink final : public spdlog::sinks::sink {
  public:
    JournalSink(JournalSend send, std::string socket, spdlog::sink_ptr fallback)
        : send_(std::move(send)),
          socket_(std::move(socket)),
          native_(is_socket(socket_)),
          fallback_(std::move(fallback)) {}

    void log(const spdlog::details::log_msg& msg) override {
        // When native_ is false no send is tried. A record whose send fails is written to the
        // stream at once, so the failure does not lose it.
        if (!native_ || !send(msg)) {
            fallback_->log(msg);
        }
    }
    void flush() override { fallback_->flush(); }
    void set_pattern(const std::string& pattern) override { fallback_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        fallback_->set_formatter(std::move(formatter));
    }

  private:
    // Whether the entry went out. A send that fails may mean that the socket went away, and
    // then later entries would vanish without a failure: they go to the stream from then on.
    bool send(const spdlog::details::log_msg& msg) {
        // The message is a single field here, so one with line breaks stays one entry, while the
        // stream form splits it into several.
        std::vector<std::string> fields = {
            fmt::format("MESSAGE={}", std::string_view(msg.payload.data(), msg.payload.size())),
            fmt::format("PRIORITY={}", syslog_priority(msg.level)),
            fmt::format("SYSLOG_IDENTIFIER={}", syslog_identifier)};
        if (record_fields) {
            for (const Field& field : *record_fields) {
                fields.push_back(fmt::format("{}={}", field.name, field.value));
            }
        }
        if (send_(fields) >= 0) return true;
        // If the socket is still there, the next record is sent natively again. Once this turns
        // false it stays so, because log then no longer calls send.
        native_ = is_socket(socket_);
        return false;
    }

    JournalSend send_;
    // Must stay declared before native_: members are initialized in declaration order, and native_
    // is computed from this path.
    std::string socket_;
    bool native_;  // the socket was there when last looked at
    spdlog::sink_ptr fallback_;
};

// A decimal number that fills the whole text.
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters such as the x in 12x; from_chars itself reports a
    // sign or a value beyond 64 bits as an error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The local shared_ptr ends with this function, so the reference relies on spdlog's registry to
// keep the logger alive. Callers must not hold it across a drop from the registry.
spdlog::logger& installed_or_silent(const char* target) {
    if (auto logger = spdlog::get(target)) return *logger;
    static spdlog::logger silent("silent");  // no sinks
    return silent;
}

}  // namespace

int send_to_journal(const std::vector<std::string>& fields) {
    std::vector<iovec> entry;
    entry.reserve(fields.size());
    for (const std::string& field : fields) {
        // The entries point into the caller's strings without copying, so `fields` must outlive
        // the call. iovec has no const form, hence the cast; the journal only reads the bytes.
        entry.push_back({const_cast<char*>(field.data()), field.size()});
    }
    return sd_journal_sendv(entry.data(), static_cast<int>(entry.size()));
}

// The sink must not be null. A second call fails before it touches anything, so the loggers
// already installed keep their sink and level.
Result<> install(spdlog::sink_ptr sink, spdlog::level::level_enum level, bool journal,
                 JournalSend send, std::string socket) {
    if (spdlog::get(daemon_target) || spdlog::get(nftables_target)) {
        return Error(Error::InitLogging{});
    }
    try {
        sink->set_formatter(std::make_unique<LineFormatter>(journal));
        if (journal) {
            sink =
                std::make_shared<JournalSink>(std::move(send), std::move(socket), std::move(sink));
        }
        for (const char* target : {daemon_target, nftables_target}) {
            auto logger = std::make_shared<spdlog::logger>(target, sink);
            logger->set_level(level);
            // A pipe, a file or the journal must see every record as it happens.
            logger->flush_on(spdlog::level::trace);
            spdlog::register_logger(logger);
        }
    } catch (const spdlog::spdlog_ex& e) {
        // The first logger may already be registered when the second fails. Dropping them leaves
        // no half-made setup, and a later install is not refused as a repetition. This empties
        // spdlog's whole registry, not just these two names.
        spdlog::drop_all();
        return Error(Error::ConfigureLogging{{{e.what()}}});
    }
    return {};
}

// The pointer is valid because the loggers call their sink before log returns; an asynchronous
// logger would read it too late. Clearing it keeps the fields off the next record of this thread.
// The stream form shows only the message, without the fields.
void log_with_fields(spdlog::logger& logger, spdlog::level::level_enum level,
                     std::string_view message, const std::vector<Field>& fields) {
    record_fields = &fields;
    logger.log(level, message);
    record_fields = nullptr;
}

spdlog::logger& daemon() { return installed_or_silent(daemon_target); }
spdlog::logger& nftables() { return installed_or_silent(nftables_target); }

// Expects the form that systemd puts in JOURNAL_STREAM, device:inode, such as 8:1234. Comparing
// both numbers with the open descriptor matters because a process inherits the variable even when
// its output has been redirected elsewhere.
bool is_journal_stream(int fd, const char* journal_stream) {
    if (journal_stream == nullptr) return false;
    const std::string_view text = journal_stream;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const auto device = decimal(text.substr(0, colon));
    const auto inode = decimal(text.substr(colon + 1));
    struct stat status = {};
    if (!device || !inode || ::fstat(fd, &status) != 0) return false;
    return status.st_dev == *device && status.st_ino == *inode;
}

// Syslog's scale, where a lower number is more urgent. It has nothing below debug, so trace shares
// 7.
int syslog_priority(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return 7;
        case spdlog::level::info:
            return 6;
        case spdlog::level::warn:
            return 4;
        default:
            return 3;
    }
}

// Each piece keeps its line break, and a last piece without one is taken whole: "a\nb" at priority
// 4 becomes "<4>a\n<4>b". A final line break starts no further piece, and empty text gives empty
// output.
std::string with_priority(std::string_view text, int priority) {
    std::string out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto length = end == std::string_view::npos ? text.size() : end + 1;
        out += fmt::format("<{}>{}", priority, text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

std::string rfc3339_local(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since_epoch = time.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
    // duration_cast rounds toward zero: 1.5 s before 1970 gives -1 s and -500'000'000 ns, which
    // becomes -2 s and +500'000'000 ns, the same instant with a fraction that can be printed.
    if (nanos < 0) {  // before 1970 the remainder is negative
        secs -= seconds(1);
        nanos += 1'000'000'000;
    }

    const std::time_t t = secs.count();
    std::tm local{};
    localtime_r(&t, &local);

    std::string fraction;
    // Takes the shortest of 3, 6 or 9 digits that loses nothing, and no fraction for a whole
    // second: 120'000'000 ns gives .120 and 1'500'000 ns gives .001500.
    if (nanos % 1'000'000 == 0 && nanos != 0) {
        fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0 && nanos != 0) {
        fraction = fmt::format(".{:06}", nanos / 1'000);
    } else if (nanos != 0) {
        fraction = fmt::format(".{:09}", nanos);
    }

    const long offset = local.tm_gmtoff;
    // The sign is taken off before dividing, or hours and minutes would each carry one: -12600 s
    // gives 210 minutes, printed as -03:30. UTC prints as +00:00.
    const long offset_minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       fraction, offset < 0 ? '-' : '+', offset_minutes / 60, offset_minutes % 60);
}

}  // namespace halvoran::logging
