// --listen: takes local connections of the user's own processes and relays each over a knocked
// connection of its own, many at once, until SIGINT or SIGTERM.
#pragma once

#include <string>

#include "client/knock.h"
#include "client/knock_failure.h"
#include "client/local_connections.h"
#include "client/options.h"
#include "client/unanswered_ports.h"
#include "common/expected.h"
#include "common/mac.h"

namespace halvoran::knock {

// Listens where options.listen says and serves every connection on a thread of its own: one of
// another user's process is closed at once, and one that cannot be knocked through is closed
// with one line on standard error that names the cause. Holds CAP_NET_ADMIN permitted only,
// and each thread makes it effective just while it sets a number. Ends, with every connection
// closed, on SIGINT or SIGTERM. The error says why it could not start.
Expected<void, std::string> forward(const Options& options, const SeqMac& mac,
                                    const std::string& identity);

// Resolves `options`' host and knocks at its port for a local connection, with notices (why it
// waits) on standard error after `from`; each thread of the loop calls it for its connection.
// A port in `unanswered` fails the knock at once, and a knock that goes unanswered goes there.
// The failure's line holds the error of each address that did not connect before the cause.
Expected<Knocked, KnockFailure> knock_for_local(const Options& options, const SeqMac& mac,
                                                const std::string& identity,
                                                const std::string& from, const Ending& ending,
                                                UnansweredPorts& unanswered);

}  // namespace halvoran::knock
