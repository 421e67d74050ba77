// The loop that --listen and --socks share: takes local connections of the user's own processes
// and serves each on a thread of its own, until SIGINT or SIGTERM.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "client/options.h"
#include "common/expected.h"
#include "common/fd.h"

namespace halvoran::knock {

// How a connection's thread learns that the loop ends: `stop` becomes readable (for poll(),
// and for a knock's waits), and `stopping` true, which makes a failure then not worth a line.
struct Ending {
    int stop;
    const std::atomic<bool>& stopping;
};

// What the loop does with a local connection of the user's own, on a thread of its own;
// `from` names its peer for messages ("connection from 127.0.0.1 port 40312").
using ServeLocal = std::function<void(Fd local, const std::string& from, const Ending& ending)>;

// Listens at `where`, says "listening on ADDRESS for `what`", and hands every connection of a
// process of this user to `serve`; one of another user's process, or of none on this host, is
// closed at once with one line on standard error. Needs CAP_NET_ADMIN permitted, and keeps it
// so but never effective here (the threads raise it while they set a number). Ends, with every
// connection's thread joined, on SIGINT or SIGTERM. The error says why it could not start.
Expected<void, std::string> serve_local_connections(const ListenAddress& where,
                                                    const std::string& what,
                                                    const ServeLocal& serve);

// The lines of a failed knock, joined by "; " with the empty ones left out.
std::string joined(const std::vector<std::string>& lines);

}  // namespace halvoran::knock
