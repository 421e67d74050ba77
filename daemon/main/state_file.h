// The used numbers of the live window, kept across a clean stop and start: the table that holds
// them is deleted when the daemon stops, and a number used before a restart must not open its
// port again after it. The file also tells whether the last run ended without keeping them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/config.h"
#include "daemon/core/error.h"
#include "daemon/main/instance_guard.h"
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
    // Why the end is Unknown, naming the file: "/var/lib/halvoran-nftables/net-4026531840.state
    // says that it did not end cleanly".
    std::string why;
    // Each port's period and tolerance when it ended: a slot that had run out by then may hold
    // numbers whose use is forgotten, and a longer tolerance must not publish it again.
    std::map<std::uint16_t, PortTiming> timing{};
};

// The file is named after the network namespace's inode, but the kernel gives a gone namespace's
// inode to the next new one, and the host's own namespace has the same inode after a reboot. So
// the file says which namespace of which boot wrote it (an id that the runtime folder keeps for
// the boot, and the namespace's cookie, which the kernel never hands out twice in a boot), and
// only a file of this namespace and this boot is taken over. After a reboot that costs the
// current slots, as "unknown" always does: the last run of the boot before may have failed to
// write its file, and the mark of that failure went with the boot.
class StateFile {
  public:
    // The file for this network namespace, "net-{inode}.state", in systemd's StateDirectory
    // (`state_directory`, the first of its folders) or else /var/lib/halvoran-nftables; the folder
    // must belong to the daemon's user and be writable by nobody else. The boot's id, and the
    // mark that a write failed, are kept in `runtime_folder` (a folder like that, in /run), which
    // lasts until the boot ends.
    static Result<StateFile> open(const char* state_directory,
                                  std::string_view runtime_folder = InstanceGuard::folder);

    const std::string& path() const { return path_; }

    // What the previous run left; a file that is not the daemon's own (not a regular file that
    // belongs to the daemon's user, readable by nobody else, in the daemon's format, written in
    // this network namespace in this boot), or that a later write failed to replace, counts as
    // Unknown. `now` in Unix seconds.
    PreviousRun previous(std::uint64_t now) const;

    // Written once the table stands: a run that ends without saving leaves this behind.
    Result<> mark_running(std::uint64_t now) const;
    // Written at a clean exit: the used numbers, each until it runs out, and each port's timing.
    Result<> save(const std::vector<Number>& used,
                  const std::map<std::uint16_t, PortTiming>& timing, std::uint64_t now) const;

  private:
    StateFile(std::string path, std::string unwritten, std::string writer)
        : path_(std::move(path)), unwritten_(std::move(unwritten)), writer_(std::move(writer)) {}
    Result<> write(const std::string& text) const;

    std::string path_;
    std::string unwritten_;  // the mark of a failed write
    std::string writer_;     // "namespace {boot id} {cookie}", the file's second line
};

}  // namespace halvoran
