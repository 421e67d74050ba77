// The real daemon binary in the test's network namespace, with its configuration file in a
// temporary folder and its log read back as records.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/mac.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace halvoran::testing {

struct Record {
    std::int64_t unix_ms;  // when it was logged
    std::string level;
    std::string target;
    std::string message;  // continuation lines included
};

// Splits a log text into records; the daemon logs in UTC under these tests.
std::vector<Record> parse_records(const std::string& log);

// A temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes `text` to path()/name and returns the file's path.
    std::string write(const std::string& name, const std::string& text) const;

  private:
    std::string path_;
};

class Daemon {
  public:
    // Starts the daemon with --debug on the configuration `config_path`; `prefix` runs before
    // it (setpriv, for instance). The daemon keeps its state in the folder "state" beside the
    // configuration, so that a daemon started again on the same file finds it.
    explicit Daemon(const std::string& config_path, std::vector<std::string> prefix = {});

    // Waits for a record whose message starts with `message`, logged after the `after`-th
    // record; returns its index.
    std::optional<std::size_t> wait_for(const std::string& message,
                                        std::chrono::milliseconds timeout, std::size_t after = 0);
    std::vector<Record> records() const { return parse_records(process_.out()); }
    // Whether its table has an owner, so that no other process may change it: where nft and the
    // kernel allow it. Known once the daemon has set up.
    bool owns_table() const;
    // The messages of the records from index `from` on, without debug records.
    std::vector<std::string> messages_from(std::size_t from) const;

    Process& process() { return process_; }

  private:
    Process process_;
};

// A port's line of `halvoran-nftables --status`; none when the port is not listed or there is
// no table.
struct PortStatus {
    std::string policy;  // "drop", "reject", "?"
    std::string knock;   // "required", "closed", "changed"
    std::string forward;
    std::size_t live;
    std::size_t used;
    bool operator==(const PortStatus&) const = default;
};
std::ostream& operator<<(std::ostream& out, const PortStatus& status);
std::optional<PortStatus> port_status(std::uint16_t port);

// The time, once the current slot has at least `needed` seconds left and the daemon has published
// `mac`'s number for `port` in it: at a slot's start they are due, a loaded machine may see them
// a moment later, and a slot that the daemon withholds after a deleted table has none.
std::uint64_t published_slot(const SeqMac& mac, std::uint16_t port, std::uint64_t needed);

}  // namespace halvoran::testing
