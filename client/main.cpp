// halvoran-knock: connects to a knock-protected TCP port, for ssh's ProxyCommand and scripts.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "client/fd_pass.h"
#include "client/key_file.h"
#include "client/knock_socket.h"
#include "client/options.h"
#include "client/relay.h"
#include "client/resolve.h"
#include "client/slot.h"
#include "common/caps.h"
#include "common/mac.h"

namespace halvoran::knock {
namespace {

void say(const std::string& text) { fmt::print(stderr, "{}: {}\n", program_name, text); }

int fail(const std::string& text) {
    say(text);
    return 1;
}

int fail_without_net_admin() {
    std::error_code ignored;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ignored);
    if (self.empty()) self = program_name;
    return fail(fmt::format(
        "setting the initial sequence number needs CAP_NET_ADMIN: run as root, or grant it "
        "with `setcap cap_net_admin+ep {}`",
        self.string()));
}

// Tries each address in the resolver's order, each with the number of the moment it starts.
// On failure, the message is out and the error is the exit status.
Expected<Fd, int> knock(const Options& options, const SeqMac& mac) {
    const auto addresses = resolve(options.host, options.port, options.family);
    if (!addresses) return fail(addresses.error());
    for (const auto& address : *addresses) {
        const Knock now = knock_at(mac, epoch_now_s());
        if (!usable(now)) return fail(unusable_message(now));
        auto connected =
            connect_with_isn(address, now.number, std::chrono::seconds(options.timeout));
        if (connected) return std::move(connected).value();
        if (connected.error().needs_net_admin) return fail_without_net_admin();
        say(fmt::format("{} port {}: {}", address.text(), options.port, connected.error().text));
    }
    return 1;
}

int run(const Options& options) {
    // Root's other powers serve nothing here, least of all while reading the key file and
    // parsing the resolver's answers; --print needs no capability at all.
    if (options.mode == Mode::print) {
        if (auto dropped = drop_all_capabilities(); !dropped) return fail(dropped.error().text);
    } else if (!drop_to_only_net_admin()) {
        return fail_without_net_admin();
    }

    const auto key_file = read_key_file(options.psk_file);
    if (!key_file) return fail(key_file.error());
    if (key_file->readable_by_others) {
        say(fmt::format("warning: group or others can read the key in {} (chmod 600 it)",
                        options.psk_file));
    }
    const SeqMac mac(key_file->key, options.port, options.period);

    if (options.mode == Mode::print) {
        const Knock now = knock_at(mac, epoch_now_s());
        fmt::print("{} {}\n", now.number, now.seconds_left);
        return 0;
    }

    auto connection = knock(options, mac);
    if (!connection) return connection.error();
    // The connection stands: nothing from here on needs a privilege.
    if (auto dropped = drop_all_capabilities(); !dropped) return fail(dropped.error().text);

    switch (options.mode) {
        case Mode::check:
        case Mode::print:
            return 0;
        case Mode::fdpass:
            if (auto sent = send_fd(STDOUT_FILENO, connection->get()); !sent) {
                return fail(sent.error());
            }
            return 0;
        case Mode::relay:
            if (auto relayed = relay(STDIN_FILENO, STDOUT_FILENO, connection->get()); !relayed) {
                return fail(relayed.error());
            }
            return 0;
    }
    return 1;
}

}  // namespace
}  // namespace halvoran::knock

int main(int argc, char** argv) {
    using namespace halvoran::knock;
    const auto parsed = parse_command_line(argc, argv);
    if (const auto* early = std::get_if<EarlyExit>(&parsed)) return early->status;
    // A reader that goes away is reported as an error, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    return run(std::get<Options>(parsed));
}
