#include "client/socket_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/fd.h"
#include "common/os_error.h"

namespace halvoran::knock {
namespace {

// One direction, from one socket through a pipe into the other.
struct Flow {
    const char* name;
    int from;
    int to;
    Fd pipe_out{};  // the pipe's reading end
    Fd pipe_in{};   // its writing end
    std::size_t capacity = 0;
    std::size_t queued = 0;  // bytes in the pipe
    bool ended = false;      // `from` has no more data
    bool done = false;       // and all of it went to `to`, which is shut down for writing

    bool wants_data() const { return !ended && queued < capacity; }
};

// "relaying from the server to the local connection: splice: Broken pipe (os error 32)"
std::string failed(const Flow& flow, const char* what) {
    return std::string("relaying ") + flow.name + ": " + what + ": " + describe_os_error(errno);
}

Expected<void, std::string> open_pipe(Flow& flow) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return failed(flow, "pipe");
    flow.pipe_out = Fd(ends[0]);
    flow.pipe_in = Fd(ends[1]);
    flow.capacity = static_cast<std::size_t>(fcntl(ends[0], F_GETPIPE_SZ));
    return {};
}

bool would_block(ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EINTR); }

// Moves what the pipe holds on to `to`, as far as `to` takes it now.
Expected<void, std::string> drain(Flow& flow) {
    while (flow.queued > 0) {
        const ssize_t n = splice(flow.pipe_out.get(), nullptr, flow.to, nullptr, flow.queued,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (would_block(n) || n == 0) return {};
        if (n < 0) return failed(flow, "splice");
        flow.queued -= static_cast<std::size_t>(n);
    }
    if (flow.ended && !flow.done) {
        if (shutdown(flow.to, SHUT_WR) != 0 && errno != ENOTCONN) return failed(flow, "shutdown");
        flow.done = true;
    }
    return {};
}

// Takes what `from` has into the pipe, as much as the pipe holds, and passes it on.
Expected<void, std::string> fill(Flow& flow) {
    const ssize_t n = splice(flow.from, nullptr, flow.pipe_in.get(), nullptr,
                             flow.capacity - flow.queued, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) flow.ended = true;
    if (n < 0 && !would_block(n)) return failed(flow, "splice");
    if (n > 0) flow.queued += static_cast<std::size_t>(n);
    return drain(flow);
}

constexpr short ready_to_read = POLLIN | POLLRDHUP | POLLHUP | POLLERR;
constexpr short ready_to_write = POLLOUT | POLLHUP | POLLERR;

// What poll() should wait for on `socket`: data for the flow that reads it, room for the flow
// that writes to it. A socket that neither waits for is left out (-1), so that a hang-up on it
// cannot wake the loop again and again.
pollfd watch(int socket, const Flow& reading, const Flow& writing) {
    const short events = static_cast<short>((reading.wants_data() ? POLLIN : 0) |
                                            (writing.queued > 0 ? POLLOUT : 0));
    return {events != 0 ? socket : -1, events, 0};
}

// Moves what poll() found ready: room on the flow's `to`, data on its `from`.
Expected<void, std::string> step(Flow& flow, const pollfd& from, const pollfd& to) {
    if (to.revents & ready_to_write) {
        if (auto drained = drain(flow); !drained) return drained;
    }
    if ((from.events & POLLIN) && (from.revents & ready_to_read)) return fill(flow);
    return {};
}

}  // namespace

Expected<void, std::string> relay_sockets(int local, int remote, int stop) {
    Flow up{"from the local connection to the server", local, remote};
    Flow down{"from the server to the local connection", remote, local};
    for (Flow* flow : {&up, &down}) {
        if (auto opened = open_pipe(*flow); !opened) return opened;
        if (fcntl(flow->from, F_SETFL, fcntl(flow->from, F_GETFL) | O_NONBLOCK) != 0) {
            return failed(*flow, "fcntl");
        }
    }
    while (!up.done || !down.done) {
        pollfd fds[3] = {watch(local, up, down), watch(remote, down, up), {stop, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return std::string("poll: ") + describe_os_error(errno);
        }
        if (fds[2].revents != 0) return {};
        if (auto moved = step(up, fds[0], fds[1]); !moved) return moved;
        if (auto moved = step(down, fds[1], fds[0]); !moved) return moved;
    }
    return {};
}

}  // namespace halvoran::knock
