// The process's log: one line per record on standard output, written and flushed at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "daemon/error.h"

namespace halvoran::logging {

inline constexpr const char* daemon_target = "halvoran_nftables";
inline constexpr const char* nftables_target = "halvoran_nftables::nftables";

// Installs the two loggers over one sink, in the layout "{d} {l} {t} - {m}{n}". For the journal
// each line of a record starts with its syslog priority as "<N>", which journald strips. Fails
// with InitLogging when they are installed already.
Result<> install(spdlog::sink_ptr sink, spdlog::level::level_enum level, bool journal = false);

// The installed loggers; before install they drop every record.
spdlog::logger& daemon();
spdlog::logger& nftables();

// Whether the descriptor is the journal's stream that systemd names in JOURNAL_STREAM
// ("DEVICE:INODE", given here as `journal_stream`, possibly null). Output that was redirected
// elsewhere keeps the variable but not the stream.
bool is_journal_stream(int fd, const char* journal_stream);

// The syslog priority of a level: ERROR 3, WARN 4, INFO 6, DEBUG and TRACE 7.
int syslog_priority(spdlog::level::level_enum level);

// Each line of `text` (one ending in "\n" or not) with "<priority>" before it.
std::string with_priority(std::string_view text, int priority);

// Local time in RFC 3339 with a +HH:MM offset (never Z) and a fraction of 0, 3, 6 or 9 digits,
// the fewest that show every non-zero sub-second digit.
std::string rfc3339_local(std::chrono::system_clock::time_point time);

}  // namespace halvoran::logging
