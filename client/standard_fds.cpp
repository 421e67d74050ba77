#include "client/standard_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace halvoran::knock {

bool open_missing_standard_fds() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open() takes the lowest free descriptor, which is this one. It stays open for the
        // life of the process, as a standard descriptor does.
        if (open("/dev/null", O_RDWR) != fd) return false;
    }
    return true;
}

}  // namespace halvoran::knock
