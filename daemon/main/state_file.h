// The used numbers of the live window, kept across a clean stop and start: the table that holds
// them is deleted when the daemon stops, and a number used before a restart must not open its
// port again after it. The file also tells whether the last run ended without keeping them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/core/error.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// What the run before this one left.
struct PreviousRun {
    enum class End {
        None,     // no file: the first run in this network namespace
        Unknown,  // it did not end cleanly, or its file cannot be trusted: its used numbers are
                  // lost
        Clean,    // it ended cleanly and kept its used numbers
    };
    End end = End::None;
    std::vector<Number> used;  // still live, with the seconds they have left
};

class StateFile {
  public:
    // The file for this network namespace, "net-{inode}.state", in systemd's StateDirectory
    // (`state_directory`, the first of its folders) or else /var/lib/halvoran-nftables; the folder
    // must belong to the daemon's user and be writable by nobody else.
    static Result<StateFile> open(const char* state_directory);

    const std::string& path() const { return path_; }

    // What the previous run left; a file that is not the daemon's own (not a regular file that
    // belongs to the daemon's user, readable by nobody else, in the daemon's format) counts as
    // Unknown. `now` in Unix seconds.
    PreviousRun previous(std::uint64_t now) const;

    // Written once the table stands: a run that ends without saving leaves this behind.
    Result<> mark_running(std::uint64_t now) const;
    // Written at a clean exit: the used numbers, each until it runs out.
    Result<> save(const std::vector<Number>& used, std::uint64_t now) const;

  private:
    explicit StateFile(std::string path) : path_(std::move(path)) {}
    Result<> write(const std::string& text) const;

    std::string path_;
};

}  // namespace halvoran
