// The flags that signals set for the main loop, which reads them once a second.
#pragma once

#include <atomic>

#include "daemon/core/error.h"

namespace halvoran {

struct SignalFlags {
    std::atomic<bool> exit{false};    // SIGTERM, SIGQUIT, SIGINT
    std::atomic<bool> reload{false};  // SIGHUP
    static_assert(std::atomic<bool>::is_always_lock_free,
                  "a signal handler may only use lock-free atomics");
};

// Holds SIGTERM, SIGQUIT, SIGINT and SIGHUP back from the process's first instruction until the
// handlers are in place or the process goes on without them: the default action of SIGHUP would
// end a daemon that is asked to reload in its first milliseconds. What arrived meanwhile is
// delivered when they are let go.
class HeldSignals {
  public:
    HeldSignals();
    ~HeldSignals() { release(); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

    void release();

  private:
    bool held_ = false;
};

// Registers SIGTERM, SIGQUIT and SIGINT to flags.exit and SIGHUP to flags.reload, in that order.
// From then on none of them ends the process. The flags must outlive the process.
Result<> register_signal_flags(SignalFlags& flags);

}  // namespace halvoran
