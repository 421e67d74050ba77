// The client's two outputs: standard output carries what it was asked for (a key, a number),
// standard error what it has to say, each line after the program's name.
#pragma once

#include <functional>
#include <string>

#include "common/expected.h"

namespace halvoran::knock {

// Where a line to say goes: standard error through say(), or a collection of its own.
using Say = std::function<void(const std::string&)>;

// "halvoran-knock: TEXT" on standard error.
void say(const std::string& text);

// `text` on standard output, flushed: a key or a number that does not reach its reader (a full
// disk, say) is a failure, and the error says why.
Expected<void, std::string> print(const std::string& text);

}  // namespace halvoran::knock
