// halvoran-knock: connects to a knock-protected TCP port, for ssh's ProxyCommand and scripts.
#include <csignal>
#include <cstdio>
#include <variant>

#include "client/options.h"
#include "client/output.h"
#include "client/run.h"
#include "client/standard_fds.h"

int main(int argc, char** argv) {
    using namespace halvoran::knock;
    // Before anything opens a descriptor that could take the place of a closed one.
    if (!open_missing_standard_fds()) return 1;
    const auto parsed = parse_command_line(argc, argv, user_config_place());
    if (const auto* early = std::get_if<EarlyExit>(&parsed)) {
        if (early->status != 0) {
            // Failing to write to standard error leaves nowhere to say so; the status tells.
            (void)std::fputs(early->text.c_str(), stderr);
            return early->status;
        }
        const auto printed = print(early->text);
        if (!printed) say(printed.error());
        return printed ? 0 : 1;
    }
    // A reader that goes away is reported as an error, not a silent death. signal() fails only
    // for a number that is no signal or one that cannot be ignored, which SIGPIPE is neither.
    (void)std::signal(SIGPIPE, SIG_IGN);
    const auto ran = run(std::get<Options>(parsed));
    if (!ran && !ran.error().empty()) say(ran.error());
    return ran ? 0 : 1;
}
