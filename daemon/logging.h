// The process's log: one line per record on standard output, written and flushed at once.
#pragma once

#include <chrono>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "daemon/error.h"

namespace halvoran::logging {

inline constexpr const char* daemon_target = "halvoran_nftables";
inline constexpr const char* nftables_target = "halvoran_nftables::nftables";

// Installs the two loggers over one sink, in the layout "{d} {l} {t} - {m}{n}". Fails with
// InitLogging when they are installed already.
Result<> install(spdlog::sink_ptr sink, spdlog::level::level_enum level);

// The installed loggers; before install they drop every record.
spdlog::logger& daemon();
spdlog::logger& nftables();

// Local time in RFC 3339 with a +HH:MM offset (never Z) and a fraction of 0, 3, 6 or 9 digits,
// the fewest that show every non-zero sub-second digit.
std::string rfc3339_local(std::chrono::system_clock::time_point time);

}  // namespace halvoran::logging
