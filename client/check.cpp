#include "client/check.h"

#include <algorithm>
#include <chrono>

#include "client/knock_socket.h"

namespace halvoran::knock {

// A protected port refuses the plain SYN at once or drops it without an answer, so the wait is
// short: a second, or twice the knock's own handshake when that took longer.
Expected<void, std::string> check_protection(const Options& options, const Knocked& knocked) {
    using std::chrono::milliseconds;
    const milliseconds wait = std::max(
        milliseconds(1000), 2 * std::chrono::duration_cast<milliseconds>(knocked.handshake));
    const auto plain = connect_plain(knocked.address, wait);
    const std::string port = knocked.address.text() + " port " + std::to_string(options.port);
    if (plain) {
        return port +
               " answers without a knock too, so it is not protected (is the daemon running, and "
               "does it protect this port?)";
    }
    const ConnectError::Kind kind = plain.error().kind;
    if (kind == ConnectError::Kind::refused || kind == ConnectError::Kind::timed_out) return {};
    return port + ": a plain connection to check the protection failed: " + plain.error().text;
}

}  // namespace halvoran::knock
