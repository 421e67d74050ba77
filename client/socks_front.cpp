// Serves each SOCKS5 request of the user's own processes with a knock for the target it names.
#include "client/socks_front.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "client/forwarder.h"
#include "client/key_file.h"
#include "client/local_connections.h"
#include "client/output.h"
#include "client/socket_relay.h"
#include "client/target_options.h"
#include "client/used_slots.h"

namespace halvoran::knock {
namespace {

// One SOCKS connection: the handshake, the target's settings and key, its knock, then the relay.
class SocksConnection {
  public:
    // Takes over `local` and copies `from`, but keeps references to the other three, which must
    // outlive the object.
    SocksConnection(const Options& front, Fd local, const std::string& from, const Ending& ending,
                    UnansweredPorts& unanswered)
        : front_(front),
          local_(std::move(local)),
          from_(from),
          ending_(ending),
          unanswered_(unanswered) {}

    void serve();

  private:
    // Sends `reply` and says why the connection closes, unless the front is ending.
    void refuse(std::optional<SocksReply> reply, const std::string& why) const;

    const Options& front_;
    Fd local_;
    // Prefix of the lines said about this connection; serve() adds the target once it is known.
    std::string from_;
    const Ending& ending_;
    // Shared by the connections of one serve_socks() call.
    UnansweredPorts& unanswered_;
};

// An empty `why` closes without a line, as when read_socks_request() was interrupted by `stop`. A
// reply that cannot be sent is ignored, since the connection closes anyway.
void SocksConnection::refuse(std::optional<SocksReply> reply, const std::string& why) const {
    if (reply) (void)send_socks_reply(local_.get(), *reply);
    if (!why.empty() && !ending_.stopping) say(from_ + " closed: " + why);
}

// Each step must succeed before the next: request, Host line, key, knock, reply, relay. Up to the
// success reply a failure goes through refuse(); returning lets the object's owner close the local
// side.
void SocksConnection::serve() {
    auto request =
        read_socks_request(local_.get(), ending_.stop, std::chrono::seconds(front_.timeout));
    if (!request) return refuse(request.error().reply, request.error().text);
    const std::string target = request->host + " port " + std::to_string(request->port);
    // Done before the checks below, so that their refusals name the target too.
    from_ += " to " + target;
    // Only what the file names: the front must not knock with a key for a host it was not
    // meant for, nor connect anywhere else without one.
    if (!front_.config.lookup(request->host, request->port).named) {
        return refuse(SocksReply::not_allowed,
                      "no Host line of " + front_.config.path() + " names " + target);
    }
    const auto options = options_for(front_, request->host, request->port);
    if (!options) {
        return refuse(SocksReply::not_allowed,
                      "no key for it: neither -k nor a Key of " + front_.config.path());
    }
    // Read anew for each connection, so a changed key file counts from the next request on without
    // a restart.
    const auto key_file = read_key_file(options->psk_file);
    if (!key_file) return refuse(SocksReply::general_failure, key_file.error());
    if (key_file->readable_by_others) {
        say(from_ + ": warning: group or others can read the key in " + options->psk_file +
            " (chmod 600 it)");
    }
    const SeqMac mac(key_file->key, options->key_port, options->period);
    // Built from the same five values as in connect_and_use(), so a target has the same identity
    // whether it is reached directly or through the proxy.
    const std::string identity = slot_identity(options->host, options->port, options->key_port,
                                               options->period, key_file->key);
    auto knocked = knock_for_local(*options, mac, identity, from_, ending_, unanswered_);
    // The SOCKS client has had no reply yet, so the cause of the failure can still be told to it
    // as a reply code.
    if (!knocked) return refuse(reply_for_failed_knock(knocked.error()), knocked.error().line);
    // `knocked` owns this descriptor and stays in scope until the relay has ended.
    const int remote = knocked->connection.get();
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // The reply carries the local address of the connection to the server. If it cannot be read,
    // the null pointer makes send_socks_reply() write zeros, and the connection goes on.
    const bool named = getsockname(remote, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
    if (auto sent = send_socks_reply(local_.get(), SocksReply::succeeded, named ? &bound : nullptr);
        !sent) {
        // No reply code here: writing to this client is what just failed.
        return refuse(std::nullopt, sent.error());
    }
    // After the success reply the stream belongs to the target's protocol, so an error can only be
    // said, not sent. Ending through `stop` is no error and says nothing.
    if (auto relayed = relay_sockets(local_.get(), remote, ending_.stop); !relayed) {
        say(from_ + ": " + relayed.error());
    }
}

}  // namespace

// For example, unreachable with ENETUNREACH gives network_unreachable, while unreachable with
// another error, such as EACCES, leaves the switch and gives general_failure.
SocksReply reply_for_failed_knock(const KnockFailure& failure) {
    switch (failure.kind) {
        case KnockFailure::Kind::no_address:
            return SocksReply::host_unreachable;
        case KnockFailure::Kind::refused:
            return SocksReply::connection_refused;
        case KnockFailure::Kind::not_answered:
            // SOCKS5 has no code for a timeout; this is the nearest one.
            return SocksReply::ttl_expired;
        case KnockFailure::Kind::unreachable:
            if (failure.os_error == EHOSTUNREACH) return SocksReply::host_unreachable;
            if (failure.os_error == ENETUNREACH) return SocksReply::network_unreachable;
            break;
        case KnockFailure::Kind::needs_capability:
        case KnockFailure::Kind::no_number:
        case KnockFailure::Kind::failed:
        case KnockFailure::Kind::ending:
            break;
    }
    return SocksReply::general_failure;
}

Expected<void, std::string> serve_socks(const Options& options) {
    // The lambda holds this by reference, so it must outlive every connection served.
    UnansweredPorts unanswered;
    return serve_local_connections(
        options.listen, "SOCKS5 to the hosts that " + options.config.path() + " names",
        [&](Fd local, const std::string& from, const Ending& ending) {
            // A temporary: it lives for this one serve() call and then closes the local socket it
            // took over.
            SocksConnection(options, std::move(local), from, ending, unanswered).serve();
        });
}

}  // namespace halvoran::knock
