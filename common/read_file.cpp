/*
 * Collects the file in chunks of up to 4096 bytes until end of file, an error or the limit.
 */
#include "common/read_file.h"

#include <unistd.h>

#include <cerrno>

namespace halvoran {

Expected<std::string, ReadFileError> read_file(int fd, std::size_t limit) {
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return ReadFileError{ReadFileError::Kind::failed, errno};
        }
        if (count == 0) return text;
        text.append(buffer, static_cast<std::size_t>(count));
        // Checked after each chunk, so the text exceeds the limit by at most one buffer; exactly
        // `limit` bytes still pass.
        if (text.size() > limit) return ReadFileError{ReadFileError::Kind::too_large};
    }
}

}  // namespace halvoran
