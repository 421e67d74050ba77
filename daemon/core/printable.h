// Text from outside the daemon is bytes: another process's table may hold any byte in a comment
// or a name, and a process may give itself any name. Before such text goes into a log line, it
// is made valid UTF-8 without control characters: the journal shows a line that is not UTF-8 as
// a blob, and a line break would let the text forge a line of the daemon's own.
#pragma once

#include <string>
#include <string_view>

namespace halvoran {

// `bytes` with each byte that is not part of a valid UTF-8 sequence, and each byte of a control
// character (C0 with line breaks and tabs, DEL, C1), written as \xNN.
std::string printable(std::string_view bytes);

// The same, but line breaks stay: for nft's own messages, whose lines are its layout (an error
// quotes the command and marks the place beneath it).
std::string printable_lines(std::string_view bytes);

}  // namespace halvoran
