// Accepts local connections, refuses other users', and runs a thread for each of the user's own.
#include "client/local_connections.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "client/knock.h"
#include "client/local_listener.h"
#include "client/output.h"
#include "client/peer_owner.h"
#include "common/caps.h"
#include "common/os_error.h"

namespace halvoran::knock {
namespace {

// SIGINT and SIGTERM as a descriptor, blocked in this thread and so in every thread it starts.
Expected<Fd, std::string> exit_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return std::string("sigprocmask");
    Fd fd(signalfd(-1, &signals, SFD_CLOEXEC));
    if (!fd) return "signalfd: " + describe_os_error(errno);
    return fd;
}

// Each connection holds two sockets and two pipes: as many descriptors as the system lets the
// user have.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

class LocalConnections {
  public:
    LocalConnections(LocalListener listener, Fd signals, Fd stop, const ServeLocal& serve)
        : listener_(std::move(listener)),
          signals_(std::move(signals)),
          stop_(std::move(stop)),
          serve_(serve) {}

    // Takes connections until a signal says to end, then ends every connection.
    void run(const std::string& what);

  private:
    // A connection's thread, and whether it has ended, so that it can be joined.
    struct Served {
        std::thread thread;
        std::atomic<bool> ended = false;
    };

    void take(Fd connection);
    void join_ended();

    std::optional<LocalListener> listener_;
    Fd signals_;
    Fd stop_;  // readable once the loop ends
    const ServeLocal& serve_;
    std::atomic<bool> stopping_ = false;
    std::list<Served> served_;
};

void LocalConnections::run(const std::string& what) {
    say("listening on " + listener_->name() + " for " + what);
    while (true) {
        pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {listener_->get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) say("poll: " + describe_os_error(errno));
        if (fds[0].revents != 0) break;
        if (fds[1].revents != 0) {
            Fd connection(accept4(listener_->get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection) {
                take(std::move(connection));
            } else if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                say("accept: " + describe_os_error(errno));
                // Out of descriptors, say: a connection that ends makes room.
                poll(fds, 1, 100);
            }
        }
        join_ended();
    }
    listener_.reset();
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)!write(stop_.get(), &one, sizeof one);
    for (auto& served : served_) served.thread.join();
}

// Only the user's own processes are served: the loop spends the user's numbers and speaks with
// the user's keys.
void LocalConnections::take(Fd connection) {
    const std::string from = "connection from " + peer_name(connection.get());
    const auto owner = peer_owner(connection.get());
    if (!owner || *owner != getuid()) {
        say(from + " closed: " +
            (owner ? "its process belongs to uid " + std::to_string(*owner) +
                         ", not to this user (uid " + std::to_string(getuid()) + ")"
                   : "its owner is unknown: " + owner.error()));
        return;
    }
    Served& served = served_.emplace_back();
    try {
        served.thread = std::thread([this, &served, from, local = std::move(connection)]() mutable {
            serve_(std::move(local), from, Ending{stop_.get(), stopping_});
            served.ended = true;
        });
    } catch (const std::system_error& error) {
        say(from + " closed: cannot start a thread for it: " + error.what());
        served_.pop_back();
    }
}

void LocalConnections::join_ended() {
    for (auto it = served_.begin(); it != served_.end();) {
        if (!it->ended) {
            ++it;
            continue;
        }
        it->thread.join();
        it = served_.erase(it);
    }
}

}  // namespace

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text;
}

Expected<void, std::string> serve_local_connections(const ListenAddress& where,
                                                    const std::string& what,
                                                    const ServeLocal& serve) {
    // A loop that cannot set numbers would fail every connection: better not to start.
    if (!raise_net_admin() || !lower_capabilities()) return needs_net_admin_message();
    raise_descriptor_limit();
    auto signals = exit_signals();
    if (!signals) return std::move(signals).error();
    auto listener = LocalListener::open(where);
    if (!listener) return std::move(listener).error();
    Fd stop(eventfd(0, EFD_CLOEXEC));
    if (!stop) return "eventfd: " + describe_os_error(errno);
    LocalConnections(std::move(*listener), std::move(*signals), std::move(stop), serve).run(what);
    return {};
}

}  // namespace halvoran::knock
