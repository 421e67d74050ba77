#include "client/forwarder.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/knock.h"
#include "client/local_listener.h"
#include "client/output.h"
#include "client/peer_owner.h"
#include "client/resolve.h"
#include "client/socket_relay.h"
#include "common/caps.h"
#include "common/os_error.h"

namespace halvoran::knock {
namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text;
}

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

class Forwarder {
  public:
    Forwarder(const Options& options, const SeqMac& mac, const std::string& identity,
              LocalListener listener, Fd signals, Fd stop)
        : options_(options),
          mac_(mac),
          identity_(identity),
          listener_(std::move(listener)),
          signals_(std::move(signals)),
          stop_(std::move(stop)) {}

    // Takes connections until a signal says to end, then ends every connection.
    void run();

  private:
    // A connection's thread, and whether it has ended, so that it can be joined.
    struct Served {
        std::thread thread;
        std::atomic<bool> ended = false;
    };

    void take(Fd connection);
    void serve(Fd local, const std::string& peer) const;
    void join_ended();

    const Options& options_;
    const SeqMac& mac_;
    const std::string& identity_;
    std::optional<LocalListener> listener_;
    Fd signals_;
    Fd stop_;  // readable once the forwarder ends
    std::atomic<bool> stopping_ = false;
    std::list<Served> served_;
};

void Forwarder::run() {
    say("listening on " + listener_->name() + " for " + options_.host + " port " +
        std::to_string(options_.port));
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

// Only the user's own processes get a knock: the forwarder spends the user's numbers and
// speaks with the user's key.
void Forwarder::take(Fd connection) {
    const std::string peer = peer_name(connection.get());
    const auto owner = peer_owner(connection.get());
    if (!owner || *owner != getuid()) {
        say("connection from " + peer + " closed: " +
            (owner ? "its process belongs to uid " + std::to_string(*owner) +
                         ", not to this user (uid " + std::to_string(getuid()) + ")"
                   : "its owner is unknown: " + owner.error()));
        return;
    }
    Served& served = served_.emplace_back();
    try {
        served.thread = std::thread([this, &served, peer, local = std::move(connection)]() mutable {
            serve(std::move(local), peer);
            served.ended = true;
        });
    } catch (const std::system_error& error) {
        say("connection from " + peer + " closed: cannot start a thread for it: " + error.what());
        served_.pop_back();
    }
}

void Forwarder::serve(Fd local, const std::string& peer) const {
    const std::string from = "connection from " + peer;
    std::vector<std::string> failures;
    const KnockLines lines{[&](const std::string& line) { say(from + ": " + line); },
                           [&](const std::string& line) { failures.push_back(line); }};
    const auto addresses = resolve(options_.host, options_.port, options_.family);
    if (!addresses) {
        say(from + " closed: " + addresses.error());
        return;
    }
    auto knocked = knock(options_, mac_, *addresses, identity_, lines, Privilege::raise_when_needed,
                         stop_.get());
    if (!knocked) {
        failures.push_back(std::move(knocked).error());
        if (!stopping_) say(from + " closed: " + joined(failures));
        return;
    }
    if (auto relayed = relay_sockets(local.get(), knocked->connection.get(), stop_.get());
        !relayed) {
        say(from + ": " + relayed.error());
    }
}

void Forwarder::join_ended() {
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

Expected<void, std::string> forward(const Options& options, const SeqMac& mac,
                                    const std::string& identity) {
    // A forwarder that cannot set numbers would fail every connection: better not to start.
    if (!raise_net_admin() || !lower_capabilities()) return needs_net_admin_message();
    raise_descriptor_limit();
    auto signals = exit_signals();
    if (!signals) return std::move(signals).error();
    auto listener = LocalListener::open(options.listen);
    if (!listener) return std::move(listener).error();
    Fd stop(eventfd(0, EFD_CLOEXEC));
    if (!stop) return "eventfd: " + describe_os_error(errno);
    Forwarder(options, mac, identity, std::move(*listener), std::move(*signals), std::move(stop))
        .run();
    return {};
}

}  // namespace halvoran::knock
