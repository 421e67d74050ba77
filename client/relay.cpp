/*
 * Shuttles bytes both ways between a connection and a pair of descriptors, with poll() telling
 * which side to read. relay() keeps one poll entry per direction and retires it at its end of
 * data, while pass_on() does a single read and writes out what it got. The first failure ends both
 * directions.
 */
#include "client/relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "common/write_all.h"

namespace halvoran::knock {
namespace {

std::string failed(const char* what) { return std::string(what) + ": " + describe_os_error(errno); }

// A pipe signals its end only by being closed; a socket may also be our standard input.
void end_output(int out) {
    if (shutdown(out, SHUT_WR) != 0) close(out);
}

enum class Step { more, ended, failed };

// Moves what one read of `from` gives to `to`.
Step pass_on(int from, int to) {
    char buffer[65536];
    const ssize_t n = read(from, buffer, sizeof buffer);
    // An interrupted read, or a non-blocking one with nothing to give, counts as more, so relay()
    // goes back to poll().
    if (n < 0) return errno == EINTR || errno == EAGAIN ? Step::more : Step::failed;
    if (n == 0) return Step::ended;
    return write_all(to, {buffer, static_cast<std::size_t>(n)}) ? Step::more : Step::failed;
}

}  // namespace

Expected<void, std::string> relay(int in, int out, int connection) {
    // A negative descriptor is one that poll() skips: that direction has ended.
    pollfd sources[2] = {{in, POLLIN, 0}, {connection, POLLIN, 0}};
    auto& input = sources[0];
    auto& from_connection = sources[1];
    while (input.fd >= 0 || from_connection.fd >= 0) {
        if (poll(sources, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return failed("poll");
        }
        // Any event counts, not just POLLIN: poll() also reports POLLHUP and POLLERR unasked, and
        // the read then turns them into data, an end or an error.
        if (input.fd >= 0 && input.revents != 0) {
            switch (pass_on(in, connection)) {
                case Step::more:
                    break;
                case Step::ended:
                    if (shutdown(connection, SHUT_WR) != 0) return failed("ending the connection");
                    // Replies can still arrive: with the entries now {-1, connection}, the loop
                    // runs on until the connection ends too.
                    input.fd = -1;
                    break;
                case Step::failed:
                    return failed("relaying standard input to the connection");
            }
        }
        if (from_connection.fd >= 0 && from_connection.revents != 0) {
            switch (pass_on(connection, out)) {
                case Step::more:
                    break;
                case Step::ended:
                    end_output(out);
                    from_connection.fd = -1;
                    break;
                case Step::failed:
                    return failed("relaying the connection to standard output");
            }
        }
    }
    return {};
}

}  // namespace halvoran::knock
