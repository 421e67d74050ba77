/*
 * Starts the real daemon under `env`, keeps its captured output and answers questions by parsing
 * that output into records. Each query parses the whole text again, so a record's index stays the
 * same while the output only grows, and what wait_for returns can be handed to messages_from. A
 * TempDir that holds the configuration also holds the daemon's state folder, so it has to outlive
 * the Daemon. port_status and published_slot need no Daemon object: they ask a second run of the
 * binary and the kernel's sets.
 */
#include "tests/support/daemon.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "tests/support/listing.h"

namespace halvoran::testing {
namespace {

// A record's line up to its message. The message is taken as it stands: libstdc++'s regex
// recurses once per character matched, and a listing logged whole would overflow the stack.
const std::regex record_start(
    R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?\+00:00 (\w+) (\S+) - )");
// A start longer than this does not match, and its line is then joined to the record before it.
constexpr std::size_t longest_start = 128;

// std::tm counts years from 1900 and months from 0. timegm reads the fields as UTC whatever the
// test's own time zone, which fits because record_start accepts no offset but +00:00.
std::int64_t unix_ms_of(const std::smatch& m) {
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    // Pads, then cuts, to exactly three digits: "5" becomes "500", "123456" becomes "123", and a
    // missing fraction becomes "000".
    const std::string fraction = (m[7].str() + "000").substr(0, 3);
    return static_cast<std::int64_t>(timegm(&tm)) * 1000 + std::stoi(fraction);
}

}  // namespace

std::vector<Record> parse_records(const std::string& log) {
    std::vector<Record> records;
    // Whole lines only: the daemon may be amid writing the last one.
    const std::size_t end = log.rfind('\n');
    std::istringstream in(end == std::string::npos ? std::string() : log.substr(0, end + 1));
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        const auto start_end = line.cbegin() + std::min(line.size(), longest_start);
        // match_continuous ties the match to the line's first character, so a timestamp quoted
        // within a message does not start a record.
        if (std::regex_search(line.cbegin(), start_end, m, record_start,
                              std::regex_constants::match_continuous)) {
            records.push_back({unix_ms_of(m), m[8], m[9], line.substr(m.length())});
        } else if (!records.empty()) {
            // The line is a continuation, so the line end that getline removed is put back. Lines
            // before the first record belong to none and are dropped.
            records.back().message += "\n" + line;
        }
    }
    return records;
}

TempDir::TempDir() {
    std::string pattern = "/tmp/halvoran-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a buffer it may change.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    // Readable by an unprivileged daemon too.
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the test program.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a daemon is started on it.
    std::ofstream(file, std::ios::trunc) << text;
    return file;
}

Daemon::Daemon(const std::string& config_path, std::vector<std::string> prefix)
    : process_([&] {
          // UTC keeps the log's timestamps easy to read back.
          const std::string state =
              std::filesystem::path(config_path).parent_path().string() + "/state";
          // `env` comes first and the prefix after it, so both the prefix command and the daemon
          // it starts get these variables.
          std::vector<std::string> argv = {"env", "TZ=UTC0", "STATE_DIRECTORY=" + state};
          argv.insert(argv.end(), prefix.begin(), prefix.end());
          argv.insert(argv.end(), {HALVORAN_DAEMON_BIN, "--debug", "-c", config_path});
          return argv;
      }()) {}

// `after` is the first index examined: to find the next such record, pass the returned index plus
// one.
std::optional<std::size_t> Daemon::wait_for(const std::string& message,
                                            std::chrono::milliseconds timeout, std::size_t after) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto records = this->records();
        for (std::size_t i = after; i < records.size(); ++i) {
            if (records[i].message.rfind(message, 0) == 0) return i;
        }
        // Checked after the scan, so even a timeout of zero looks at the log once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Wait for a line that ends after the output just read: the log is parsed once per read,
        // not once per line in it, which a sanitized test cannot afford within its deadlines.
        if (!process_.wait_for("\n", left, process_.out().size())) return std::nullopt;
    }
}

// Judged by the absence of a message, so a log read before the daemon has set up gives true as
// well.
bool Daemon::owns_table() const {
    for (const auto& record : records()) {
        if (record.message.starts_with("nftables here cannot give the table an owner"))
            return false;
    }
    return true;
}

// `from` counts debug records too, as wait_for's indexes do, so positions in the result can differ
// from record indexes.
std::vector<std::string> Daemon::messages_from(std::size_t from) const {
    std::vector<std::string> messages;
    const auto records = this->records();
    for (std::size_t i = from; i < records.size(); ++i) {
        if (records[i].level != "DEBUG") messages.push_back(records[i].message);
    }
    return messages;
}

std::ostream& operator<<(std::ostream& out, const PortStatus& status) {
    return out << status.policy << " " << status.knock << " forward " << status.forward << " live "
               << status.live << " used " << status.used;
}

std::optional<PortStatus> port_status(std::uint16_t port) {
    const auto result = run({HALVORAN_DAEMON_BIN, "--status"});
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string listed, listening;
        PortStatus status;
        // A line counts when all seven words can be read, the last two as numbers, which passes
        // over headings and other text. `listening` is read just to reach the columns after it.
        if (words >> listed >> status.policy >> status.knock >> status.forward >> listening >>
                status.live >> status.used &&
            listed == std::to_string(port)) {
            return status;
        }
    }
    return std::nullopt;
}

// `needed` must not exceed the period, as the subtraction below is unsigned. With a period of 30
// and 5 seconds needed, the phase may be at most 25000 ms.
std::uint64_t published_slot(const SeqMac& mac, std::uint16_t port, std::uint64_t needed) {
    const std::uint64_t period_ms = mac.period() * 1000;
    while (true) {
        const std::uint64_t now =
            wait_for_slot_phase(mac.period(), 0, period_ms - needed * 1000) / 1000;
        const auto published = [&] { return holds("valid_seq", port, mac.calc(now)); };
        // A slot whose number does not show up within a second is given up, and the loop takes a
        // fresh time. The time returned was read before this wait, so it can be about a second
        // old.
        if (eventually(published, std::chrono::seconds(1))) return now;
    }
}

}  // namespace halvoran::testing
