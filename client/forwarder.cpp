// Relays the user's local connections to one host and port, each over a knock of its own.
#include "client/forwarder.h"

#include <vector>

#include "client/output.h"
#include "client/resolve.h"
#include "client/socket_relay.h"
#include "common/os_error.h"

namespace halvoran::knock {

Expected<Knocked, LocalKnockFailure> knock_for_local(const Options& options, const SeqMac& mac,
                                                     const std::string& identity,
                                                     const std::string& from,
                                                     const Ending& ending) {
    const auto addresses = resolve(options.host, options.port, options.family);
    if (!addresses) return LocalKnockFailure{addresses.error(), false};
    std::vector<std::string> failures;
    const KnockLines lines{[&](const std::string& line) { say(from + ": " + line); },
                           [&](const std::string& line) { failures.push_back(line); }};
    auto knocked =
        knock(options, mac, *addresses, identity, lines, Privilege::raise_when_needed, ending.stop);
    if (knocked) return std::move(knocked).value();
    const int os_error = failures.empty() ? 0 : os_error_in(failures.back()).value_or(0);
    failures.push_back(std::move(knocked).error());
    return LocalKnockFailure{ending.stopping ? "" : joined(failures), true, os_error};
}

Expected<void, std::string> forward(const Options& options, const SeqMac& mac,
                                    const std::string& identity) {
    return serve_local_connections(
        options.listen, options.host + " port " + std::to_string(options.port),
        [&](Fd local, const std::string& from, const Ending& ending) {
            auto knocked = knock_for_local(options, mac, identity, from, ending);
            if (!knocked) {
                if (!knocked.error().text.empty()) say(from + " closed: " + knocked.error().text);
                return;
            }
            if (auto relayed = relay_sockets(local.get(), knocked->connection.get(), ending.stop);
                !relayed) {
                say(from + ": " + relayed.error());
            }
        });
}

}  // namespace halvoran::knock
