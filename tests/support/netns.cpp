/*
 * Moves the calling process into an empty network namespace, raises its loopback through an ioctl
 * on a short-lived socket, and has ip(8) list the links as proof that nothing else is there.
 */
#include "tests/support/netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tests/support/process.h"

namespace halvoran::testing {

bool enter_fresh_netns() {
    if (unshare(CLONE_NEWNET) != 0) return false;

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) throw std::runtime_error("socket for loopback");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, so that IFF_UP is added to them.
    const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    close(fd);
    if (!up) throw std::runtime_error("cannot bring loopback up");
    // Nothing a test does may reach a namespace that holds anything it did not make.
    const Output links = run({"ip", "-o", "link", "show"});
    // The first newline must be the last character, which allows one line only.
    if (links.status != 0 || !links.out.starts_with("1: lo:") ||
        links.out.find('\n') + 1 != links.out.size()) {
        throw std::runtime_error("the new network namespace holds more than its loopback device");
    }
    return true;
}

}  // namespace halvoran::testing
