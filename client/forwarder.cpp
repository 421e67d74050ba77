// Relays the user's local connections to one host and port, each over a knock of its own.
#include "client/forwarder.h"

#include <algorithm>
#include <vector>

#include "client/output.h"
#include "client/resolve.h"
#include "client/socket_relay.h"

namespace halvoran::knock {

Expected<Knocked, KnockFailure> knock_for_local(const Options& options, const SeqMac& mac,
                                                const std::string& identity,
                                                const std::string& from, const Ending& ending,
                                                UnansweredPorts& unanswered) {
    // Asked before resolving, so a port remembered as silent costs neither a lookup nor a knock.
    if (auto silence = unanswered.lately(identity, UnansweredPorts::Clock::now())) return *silence;
    const auto addresses = resolve(options.host, options.port, options.family);
    // Returns before `remember`, so the next connection resolves the name again.
    if (!addresses) return KnockFailure{KnockFailure::Kind::no_address, addresses.error()};
    std::vector<std::string> failures;
    // Notices go out at once, but address errors are held back: a knock that succeeds at its
    // second address prints nothing about the first.
    const KnockLines lines{[&](const std::string& line) { say(from + ": " + line); },
                           [&](const std::string& line) { failures.push_back(line); }};
    auto knocked = knock(options, mac, *addresses, identity, lines, ending.stop);
    if (knocked) return std::move(knocked).value();
    KnockFailure failure = std::move(knocked).error();
    // `stopping` is checked too, as a knock may fail for another reason while the loop ends; such
    // a failure is neither reported nor remembered.
    if (failure.kind == KnockFailure::Kind::ending || ending.stopping) {
        return KnockFailure{KnockFailure::Kind::ending, ""};
    }
    // Numbers that the port refused one after the other fail alike: one line says it.
    failures.erase(std::unique(failures.begin(), failures.end()), failures.end());
    // The cause goes in after the duplicates are dropped, so it stands last: address errors A, A,
    // B give A, B, cause.
    failures.push_back(std::move(failure.line));
    failure.line = joined(failures);
    unanswered.remember(identity, failure, UnansweredPorts::Clock::now());
    return failure;
}

Expected<void, std::string> forward(const Options& options, const SeqMac& mac,
                                    const std::string& identity) {
    // The handlers on all threads share this one by reference, so what one connection finds
    // unanswered spares the next; it must outlive the serving call below.
    UnansweredPorts unanswered;
    return serve_local_connections(
        options.listen, options.host + " port " + std::to_string(options.port),
        [&](Fd local, const std::string& from, const Ending& ending) {
            auto knocked = knock_for_local(options, mac, identity, from, ending, unanswered);
            if (!knocked) {
                if (knocked.error().kind != KnockFailure::Kind::ending) {
                    say(from + " closed: " + knocked.error().line);
                }
                return;
            }
            // The relay gets bare descriptors, while `local` and `knocked` keep owning them until
            // it returns.
            if (auto relayed = relay_sockets(local.get(), knocked->connection.get(), ending.stop);
                !relayed) {
                say(from + ": " + relayed.error());
            }
        });
}

}  // namespace halvoran::knock
