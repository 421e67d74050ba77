// Settles the options of one host and port from the command line, the file and the defaults.
#include "client/target_options.h"

namespace halvoran::knock {

Expected<Options, std::string> options_for(const Options& front, const std::string& host,
                                           std::uint16_t port) {
    // Whatever the lines below do not set comes from `front` unchanged, and `front` itself is not
    // touched, so it can serve one target after another.
    Options options = front;
    options.host = host;
    options.port = port;
    const HostSettings settings = front.given.over(front.config.lookup(host, port).settings);
    options.psk_file = settings.key_file.value_or("");
    options.period = settings.period.value_or(default_period);
    options.connections = settings.connections.value_or(1);
    // With no key port set, port 22 gives key port 22.
    options.key_port = settings.key_port.value_or(port);
    // A key file left unset and one set to an empty path look the same here, and both are refused.
    if (options.psk_file.empty()) {
        std::string where = "--psk-file is required";
        if (!front.config.path().empty()) {
            where += " (or a Key for " + host + " port " + std::to_string(port) + " in " +
                     front.config.path() + ")";
        }
        return where;
    }
    return options;
}

}  // namespace halvoran::knock
