// halvoran-knock: connects to a knock-protected TCP port, for ssh's ProxyCommand and scripts.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "client/failed_knock.h"
#include "client/fd_pass.h"
#include "client/genkey.h"
#include "client/key_file.h"
#include "client/knock_socket.h"
#include "client/options.h"
#include "client/relay.h"
#include "client/resolve.h"
#include "client/slot.h"
#include "client/slot_memory.h"
#include "client/standard_fds.h"
#include "client/used_slots.h"
#include "common/caps.h"
#include "common/fingerprint.h"
#include "common/mac.h"
#include "common/os_error.h"

namespace halvoran::knock {
namespace {

void say(const std::string& text) { std::fprintf(stderr, "%s: %s\n", program_name, text.c_str()); }

int fail(const std::string& text) {
    say(text);
    return 1;
}

// A key or a number that does not reach its reader (a full disk, say) is a failure.
int print(const std::string& text) {
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        return fail("writing to standard output: " + describe_os_error(errno));
    }
    return 0;
}

int fail_without_net_admin() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    const std::string program = length > 0 && static_cast<std::size_t>(length) < sizeof self
                                    ? std::string(self, static_cast<std::size_t>(length))
                                    : program_name;
    return fail(
        "setting the initial sequence number needs CAP_NET_ADMIN: run as root, or grant it with "
        "`setcap cap_net_admin+ep " +
        program + "`");
}

// Half a second into the slot after the one that holds `now`: the server publishes a slot's
// numbers just after the slot begins.
void sleep_into_next_slot(std::uint64_t now, std::uint64_t period) {
    const timespec wake{static_cast<time_t>((now / period + 1) * period), 500'000'000};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
}

// The memory's slot that holds `now`: it ends where the time slot ends.
UsedSlot slot_at(const std::string& identity, std::uint64_t now, std::uint64_t period) {
    return {identity, now - now % period + period};
}

// The time to knock at, with its slot claimed in the user's memory: now, or the next slot when
// this slot's number was used already. On failure, the message is out and the error is the
// exit status.
Expected<std::uint64_t, int> unused_slot(const Options& options, const SlotMemory& memory,
                                         const std::string& identity) {
    while (true) {
        const std::uint64_t now = epoch_now_s();
        if (memory.claim(slot_at(identity, now, options.period), now)) return now;
        const std::string used = "this slot's number for " + options.host + " port " +
                                 std::to_string(options.port) +
                                 " was used already (each number opens the port once): ";
        const std::string left = std::to_string(options.period - now % options.period);
        if (!options.wait) return fail(used + "the next slot starts in " + left + " s");
        say(used + "waiting " + left + " s for the next slot");
        sleep_into_next_slot(now, options.period);
    }
}

// Tries each address in the resolver's order, each with the number of the moment it starts.
// On failure, the message is out and the error is the exit status.
Expected<Fd, int> knock(const Options& options, const SeqMac& mac, const std::string& identity) {
    const auto addresses = resolve(options.host, options.port, options.family);
    if (!addresses) return fail(addresses.error());
    const SlotMemory memory = SlotMemory::of_user();
    const auto first = unused_slot(options, memory, identity);
    if (!first) return first.error();

    std::optional<std::uint64_t> unanswered;  // the time of the last knock the port did not take
    bool needs_net_admin = false;
    for (std::size_t i = 0; i < addresses->size(); ++i) {
        const std::uint64_t now = i == 0 ? *first : epoch_now_s();
        const Knock knock = knock_at(mac, now);
        if (!usable(knock)) return fail(unusable_message(knock));
        const auto& address = (*addresses)[i];
        auto connected =
            connect_with_isn(address, knock.number, std::chrono::seconds(options.timeout));
        if (connected) return std::move(connected).value();
        const ConnectError& error = connected.error();
        if (error.kind == ConnectError::Kind::needs_net_admin) {
            needs_net_admin = true;
            break;
        }
        if (error.kind == ConnectError::Kind::refused_or_timed_out) unanswered = now;
        say(address.text() + " port " + std::to_string(options.port) + ": " + error.text);
    }
    // No SYN can have reached the server (no privilege, no route): the number is still unused.
    if (!unanswered) memory.release(slot_at(identity, *first, options.period));
    if (needs_net_admin) return fail_without_net_admin();
    if (unanswered) say(failed_knock_message(*unanswered, options.period));
    return 1;
}

int run(const Options& options) {
    // Root's other powers serve nothing here, least of all while reading the key file and
    // parsing the resolver's answers; --print, --genkey and --fingerprint need no capability.
    if (options.mode == Mode::print || options.mode == Mode::genkey ||
        options.mode == Mode::fingerprint) {
        if (auto dropped = drop_all_capabilities(); !dropped) return fail(dropped.error().text);
    } else if (!drop_to_only_net_admin()) {
        return fail_without_net_admin();
    }

    if (options.mode == Mode::genkey) {
        const auto key = generate_key();
        if (!key) return fail(key.error().text);
        // Standard output carries the key alone, for a key file.
        say("key fingerprint " + key_fingerprint(*key));
        return print(*key + "\n");
    }

    const auto key_file = read_key_file(options.psk_file);
    if (!key_file) return fail(key_file.error());
    if (key_file->readable_by_others) {
        say("warning: group or others can read the key in " + options.psk_file + " (chmod 600 it)");
    }
    if (options.mode == Mode::fingerprint) return print(key_fingerprint(key_file->key) + "\n");
    const SeqMac mac(key_file->key, options.key_port, options.period);

    if (options.mode == Mode::print) {
        const Knock now = knock_at(mac, epoch_now_s());
        return print("number=" + std::to_string(now.number) +
                     " seconds_left=" + std::to_string(now.seconds_left) + "\n");
    }

    auto connection = knock(
        options, mac,
        slot_identity(options.host, options.port, options.key_port, options.period, key_file->key));
    if (!connection) return connection.error();
    // The connection stands: nothing from here on needs a privilege.
    if (auto dropped = drop_all_capabilities(); !dropped) return fail(dropped.error().text);

    switch (options.mode) {
        case Mode::check:
        case Mode::print:
        case Mode::genkey:
        case Mode::fingerprint:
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
    // Before anything opens a descriptor that could take the place of a closed one.
    if (!open_missing_standard_fds()) return 1;
    const auto parsed = parse_command_line(argc, argv);
    if (const auto* early = std::get_if<EarlyExit>(&parsed)) {
        if (early->status == 0) return print(early->text);
        std::fputs(early->text.c_str(), stderr);
        return early->status;
    }
    // A reader that goes away is reported as an error, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    return run(std::get<Options>(parsed));
}
