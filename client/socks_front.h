// --socks: a SOCKS5 proxy for the user's own processes to every host and port that the
// configuration file names, each connection over a knock of its own with that target's
// settings, until SIGINT or SIGTERM.
#pragma once

#include <string>

#include "client/knock_failure.h"
#include "client/options.h"
#include "client/socks_protocol.h"
#include "common/expected.h"

namespace halvoran::knock {

// Serves SOCKS5 where options.listen says, through the loop that --listen uses: another user's
// connection is closed at once; a target that no Host line names gets "connection not allowed
// by ruleset" at once; a knock that fails gets the reply that matches its cause, and one line on
// standard error. The error says why it could not start.
Expected<void, std::string> serve_socks(const Options& options);

// The reply for a knock that failed, by what happened to it.
SocksReply reply_for_failed_knock(const KnockFailure& failure);

}  // namespace halvoran::knock
