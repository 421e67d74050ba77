// halvoran-nftables: hides TCP ports behind sequence-number knocking.
#include "daemon/main/entry.h"

#include <csignal>

int main(int argc, char** argv) {
    // A reader that goes away (the journal restarting, a pipe into head) must cost a write, not
    // the daemon. signal() fails only for a number that is no signal or one that cannot be
    // ignored, which SIGPIPE is neither.
    (void)std::signal(SIGPIPE, SIG_IGN);
    return halvoran::fatal_on_exception([&] { return halvoran::run_daemon(argc, argv); });
}
