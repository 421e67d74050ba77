// One daemon per network namespace: a second one would share the first one's table and delete it
// when it stops.
#pragma once

#include <string>

#include "common/fd.h"
#include "daemon/core/error.h"

namespace halvoran {

// The guard is a lock on a file named after the network namespace, in a folder that only root
// may write: no unprivileged process can take it first. The kernel drops the lock with the
// process however that ends, so a file that a crash leaves behind keeps nobody out.
class InstanceGuard {
  public:
    // The folder under systemd's RuntimeDirectory; made when the daemon runs by hand.
    static constexpr const char* folder = "/run/halvoran-nftables";

    // Holds this network namespace for the process, or fails with AlreadyRunning (naming the
    // holder) or System.
    static Result<InstanceGuard> acquire();
    // Whether a process holds this network namespace now.
    static bool held();

    InstanceGuard(InstanceGuard&&) = default;
    InstanceGuard& operator=(InstanceGuard&&) = default;
    // Removes the file while it still holds the lock.
    ~InstanceGuard();

  private:
    InstanceGuard(Fd file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

    Fd file_;
    std::string path_;
};

}  // namespace halvoran
