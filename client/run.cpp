/*
 * Sheds privileges first, then carries out the one mode asked for. run() settles which
 * capabilities remain and finishes the modes that read no key file here; only then does it load
 * the key and show its fingerprint or pass it to connect_and_use(). There a mode either prints or
 * forwards at once, or goes on to resolve, knock and use a single connection. A step that fails
 * ends the run, and its error travels up as the last line to say.
 */
#include "client/run.h"

#include <unistd.h>

#include "client/check.h"
#include "client/fd_pass.h"
#include "client/forwarder.h"
#include "client/genkey.h"
#include "client/key_file.h"
#include "client/knock.h"
#include "client/output.h"
#include "client/relay.h"
#include "client/resolve.h"
#include "client/slot.h"
#include "client/socks_front.h"
#include "client/used_slots.h"
#include "common/caps.h"
#include "common/fingerprint.h"
#include "common/mac.h"

namespace halvoran::knock {
namespace {

Expected<void, std::string> print_new_key() {
    const auto key = generate_key();
    if (!key) return key.error().text;
    // Standard output carries the key alone, for a key file.
    say("key fingerprint " + key_fingerprint(*key));
    return print(*key + "\n");
}

Expected<void, std::string> connect_and_use(const Options& options, const KeyFile& key_file) {
    const SeqMac mac(key_file.key, options.key_port, options.period);
    // Needs only the key and the clock, so it returns before any name is resolved or any knock is
    // sent.
    if (options.mode == Mode::print) {
        const auto time = epoch_now_s();
        if (!time) return time.error();
        const Knock now = knock_at(mac, *time);
        return print("number=" + std::to_string(now.number) +
                     " seconds_left=" + std::to_string(now.seconds_left) + "\n");
    }

    const std::string identity =
        slot_identity(options.host, options.port, options.key_port, options.period, key_file.key);
    // Leaves before resolve(), so forward() gets the options and no addresses.
    if (options.mode == Mode::listen) return forward(options, mac, identity);

    const auto addresses = resolve(options.host, options.port, options.family);
    if (!addresses) return addresses.error();
    auto knocked = knock(options, mac, *addresses, identity, {say, say}, -1);
    if (!knocked) return std::move(knocked).error().line;
    // The knock is the last step here to run with CAP_NET_ADMIN; whatever handles the connection
    // below runs without it. When the drop fails, the connection goes unused.
    if (auto dropped = drop_all_capabilities(); !dropped) return dropped.error().text;
    // Borrowed: `knocked` keeps the descriptor and must live until the chosen mode has returned.
    const int connection = knocked->connection.get();

    switch (options.mode) {
        case Mode::check:
            return check_protection(options, *knocked);
        case Mode::fdpass:
            return send_fd(STDOUT_FILENO, connection);
        case Mode::relay:
            return relay(STDIN_FILENO, STDOUT_FILENO, connection);
        // These modes have returned before this point, here or in run(). Naming them instead of
        // writing a default lets the compiler warn when a new mode is not handled.
        case Mode::print:
        case Mode::genkey:
        case Mode::fingerprint:
        case Mode::listen:
        case Mode::socks:
            break;
    }
    return {};
}

}  // namespace

Expected<void, std::string> run(const Options& options) {
    // Root's other powers serve nothing here, least of all while reading the key file and
    // parsing the resolver's answers; --print, --genkey and --fingerprint need no capability.
    if (options.mode == Mode::print || options.mode == Mode::genkey ||
        options.mode == Mode::fingerprint) {
        if (auto dropped = drop_all_capabilities(); !dropped) return dropped.error().text;
    } else if (!drop_to_only_net_admin()) {
        return needs_net_admin_message();
    }
    if (options.mode == Mode::genkey) return print_new_key();
    // Each target has a key of its own, read for each connection.
    if (options.mode == Mode::socks) return serve_socks(options);

    const auto key_file = read_key_file(options.psk_file);
    if (!key_file) return key_file.error();
    // Only a warning: the run goes on with this key.
    if (key_file->readable_by_others) {
        say("warning: group or others can read the key in " + options.psk_file + " (chmod 600 it)");
    }
    if (options.mode == Mode::fingerprint) return print(key_fingerprint(key_file->key) + "\n");
    return connect_and_use(options, *key_file);
}

}  // namespace halvoran::knock
