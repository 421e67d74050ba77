/*
 * Turns signals into flag stores: HeldSignals blocks the four signals, register_signal_flags
 * installs their handlers, and release() then lets the pending ones reach them.
 */
#include "daemon/main/signals.h"

#include <cerrno>
#include <csignal>

namespace halvoran {
namespace {

// A handler reaches nothing but globals.
SignalFlags* registered = nullptr;

void set_exit(int) { registered->exit.store(true); }
void set_reload(int) { registered->reload.store(true); }

Result<> register_handler(int signal, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // System calls that can be restarted resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    if (sigaction(signal, &action, nullptr) != 0) {
        return Error(Error::RegisterSignal{signal, OsError{errno}});
    }
    return {};
}

sigset_t exit_and_reload() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGQUIT, SIGINT, SIGHUP}) sigaddset(&set, signal);
    return set;
}

}  // namespace

HeldSignals::HeldSignals() {
    const sigset_t set = exit_and_reload();
    held_ = sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
}

void HeldSignals::release() {
    // The destructor calls this again after an explicit release; the second call must not touch
    // the mask.
    if (!held_) return;
    const sigset_t set = exit_and_reload();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    held_ = false;
}

Result<> register_signal_flags(SignalFlags& flags) {
    // Set before the first handler is installed, since a handler may run at once and dereferences
    // the pointer unchecked.
    registered = &flags;
    for (int signal : {SIGTERM, SIGQUIT, SIGINT}) {
        if (auto result = register_handler(signal, set_exit); !result) return result;
    }
    return register_handler(SIGHUP, set_reload);
}

}  // namespace halvoran
