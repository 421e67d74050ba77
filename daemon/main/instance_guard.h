// One daemon per network namespace. The guard is an abstract unix socket: it lives in the
// network namespace, needs no file, and goes away with the process however that ends.
#pragma once

#include <sys/types.h>

#include <optional>

#include "common/fd.h"
#include "daemon/error.h"

namespace halvoran {

// A process of another user that holds the guard's name. Anybody may bind an abstract name, so
// such a process must not keep the firewall from starting. Both are unknown when it does not
// answer.
struct Squatter {
    std::optional<pid_t> pid;
    std::optional<uid_t> uid;
};

class InstanceGuard {
  public:
    // Holds this network namespace for the process, or fails with AlreadyRunning when a
    // process of root or of this user holds it, or with System. When anybody else holds the
    // name, the guard holds nothing and squatter() says who.
    static Result<InstanceGuard> acquire();

    const std::optional<Squatter>& squatter() const { return squatter_; }

    // Lets in the second instances that wait to learn this process's pid.
    void answer_waiting() const;

  private:
    InstanceGuard(Fd listener, std::optional<Squatter> squatter)
        : listener_(std::move(listener)), squatter_(squatter) {}

    Fd listener_;
    std::optional<Squatter> squatter_;
};

}  // namespace halvoran
