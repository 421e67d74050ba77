// The options of one host and port: the command line's settings, else the configuration file's,
// else the defaults. The same for HOST PORT on the command line as for each SOCKS target.
#pragma once

#include <cstdint>
#include <string>

#include "client/options.h"
#include "common/expected.h"

namespace halvoran::knock {

// `front` (the command line's options, with its file) for `host` and `port`: the key file,
// period, connections and key port that the command line gives, else the first of the file's
// stanzas that match, else the defaults. The error says that no key is known.
Expected<Options, std::string> options_for(const Options& front, const std::string& host,
                                           std::uint16_t port);

}  // namespace halvoran::knock
