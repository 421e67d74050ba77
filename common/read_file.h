// Reads the whole of a file into memory, with a bound, so that a wrong path (/dev/zero, a
// log) cannot fill the memory.
#pragma once

#include <cstddef>
#include <string>

#include "common/expected.h"

namespace halvoran {

// Why read_file() has no text.
struct ReadFileError {
    enum class Kind {
        too_large,  // more than the limit, however the file grows while it is read
        failed,     // a read failed with `code`
    };
    Kind kind;
    int code = 0;
};

// What `fd` holds from its position to its end, when that is at most `limit` bytes. The
// caller opens and checks the file (a regular one, say), and closes it.
Expected<std::string, ReadFileError> read_file(int fd, std::size_t limit);

}  // namespace halvoran
