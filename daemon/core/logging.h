// The process's log: one line per record on standard output, written and flushed at once; under
// systemd, one journal entry per record, with fields that journalctl can select by.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "daemon/core/error.h"

namespace halvoran::logging {

inline constexpr const char* daemon_target = "halvoran_nftables";
inline constexpr const char* nftables_target = "halvoran_nftables::nftables";

// Sends one journal entry, its fields each "NAME=value"; returns 0, or a negative errno when the
// entry did not go out. As sd_journal_sendv(3) does, which send_to_journal calls.
using JournalSend = std::function<int(const std::vector<std::string>& fields)>;
int send_to_journal(const std::vector<std::string>& fields);

// Where sd_journal_sendv sends its entries.
inline constexpr const char* journal_socket = "/run/systemd/journal/socket";

// Installs the two loggers over one sink, in the layout "{d} {l} {t} - {m}{n}". With `journal`
// (standard output is the journal's stream) each record goes to the journal through `send` as an
// entry with MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and the fields that log_with_fields gives; one
// that `send` cannot deliver goes to `sink` instead, each line starting with its syslog priority
// as "<N>", which journald strips. Where `socket` is missing (a unit with its own /run), every
// record goes to `sink` so: sd_journal_sendv would drop the entry and report success. Whether
// the socket is there is looked at when installing, and again after each send that fails.
// Fails with InitLogging when they are installed already.
Result<> install(spdlog::sink_ptr sink, spdlog::level::level_enum level, bool journal = false,
                 JournalSend send = send_to_journal, std::string socket = journal_socket);

// A field of a journal entry besides the message and its priority: its name (capitals, digits and
// underscores) and value.
struct Field {
    std::string_view name;
    std::string value;
};

// Logs `message` at `level`, like logger.log(); in the journal the entry carries `fields` too.
void log_with_fields(spdlog::logger& logger, spdlog::level::level_enum level,
                     std::string_view message, const std::vector<Field>& fields);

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
