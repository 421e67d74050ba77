// The real daemon binary in the test's network namespace, with its configuration file in a
// temporary folder and its log read back as records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/mac.h"
#include "tests/support/process.h"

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

// The text listing of the daemon's table, or "" when it does not exist.
std::string list_table();
// The rules of a chain of the daemon's table, one per line, trimmed; none when the chain does
// not exist.
std::optional<std::vector<std::string>> chain_rules(const std::string& chain);
// The elements of a map of the daemon's table, such as "22 : jump port_22", in nft's order.
std::vector<std::string> map_elements(const std::string& map);
// Whether a set of the daemon's table exists.
bool set_exists(const std::string& set);
// The elements (port . sequence number with its timeout in seconds) of a sequence set of the
// daemon's table, "valid_seq" or "invalidated_seq"; those of `port` only when it is given.
struct Element {
    std::uint16_t port;
    std::uint32_t seq;
    std::uint64_t timeout;
};
std::vector<Element> set_elements(const std::string& set, std::optional<std::uint16_t> port = {});
// Whether the sequence set holds the port's number.
bool holds(const std::string& set, std::uint16_t port, std::uint32_t seq);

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

// Polls `condition` every 20 ms until it holds or `timeout` passes; whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The time, once the current slot has at least `needed` seconds left and the daemon has published
// `mac`'s number for `port` in it: at a slot's start they are due, a loaded machine may see them
// a moment later, and a slot that the daemon withholds after a deleted table has none.
std::uint64_t published_slot(const SeqMac& mac, std::uint16_t port, std::uint64_t needed);

}  // namespace halvoran::testing
