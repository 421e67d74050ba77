/*
 * Opens a configuration file and judges from its mode whether it may be read, the caller running
 * fstat between the two.
 */
#include "daemon/config/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/os_error.h"

namespace halvoran {

Fd open_to_read(const std::string& path) {
    return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

std::optional<std::string> not_regular(mode_t mode) {
    // The mask drops the permission bits: a mode of octal 100644 leaves 100000, which is S_IFREG.
    switch (mode & S_IFMT) {
        case S_IFREG:
            return std::nullopt;
        case S_IFDIR:
            return describe_os_error(EISDIR);
        case S_IFIFO:
            return "not a regular file but a FIFO";
        case S_IFCHR:
            return "not a regular file but a character device";
        case S_IFBLK:
            return "not a regular file but a block device";
        default:
            return "not a regular file";
    }
}

}  // namespace halvoran
