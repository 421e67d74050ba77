// What an accepted configuration holds that is probably a mistake or a weakness. The file stays
// accepted; the operator is told, at start, at every reload and by the check. No warning ever
// shows a key.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "daemon/config/config.h"
#include "daemon/config/mapping.h"

namespace halvoran {

// Keys shorter than this are easy to guess offline from one captured SYN.
inline constexpr std::size_t min_key_bytes = 16;

// A file that others can read gives away the keys; one that another user owns (or can write)
// lets that user choose them.
std::vector<std::string> file_warnings(const std::string& path, mode_t mode, uid_t owner);

// Keys that name no setting and ports given twice, in document order. They are worth telling
// also when the file is refused, as a misspelt setting is often why.
std::vector<std::string> mapping_warnings(const MappingNotes& notes);

// Keys that are short or the example's placeholders (where they are written: global.psk,
// ports.22.psk[1]), ports without any key,
// ports that nobody may knock on (allow: []), ports that every source of a family reaches
// without a knock (exempt: [0.0.0.0/0]), port 0, and ports whose numbers a guesser finds soon
// (guess_odds.h).
std::vector<std::string> config_warnings(const Config& config);

}  // namespace halvoran
