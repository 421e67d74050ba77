// halvoran-knock: connects to a knock-protected TCP port, for ssh's ProxyCommand and scripts.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// Half a second into the slot that starts at `slot_start`: the server publishes a slot's numbers
// just after the slot begins.
void sleep_into_slot(std::uint64_t slot_start) {
    const timespec wake{static_cast<time_t>(slot_start), 500'000'000};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
}

// The memory's slot that holds `time`: it ends where the time slot ends.
UsedSlot slot_at(const std::string& identity, std::uint64_t time, std::uint64_t period) {
    return {identity, time - time % period + period};
}

// When to knock, and with which slot's number.
struct KnockTime {
    std::uint64_t at;  // a time in the slot whose number the knock carries
    bool later;        // `at` starts a later slot, which the knock waits for
};

// The time to knock at, with its slot claimed in the user's memory: now, or the start of a
// later slot when this one's number was used already. On failure, the message is out and the
// error is the exit status.
Expected<KnockTime, int> unused_slot(const Options& options, const SlotMemory& memory,
                                     const std::string& identity) {
    const std::uint64_t now = epoch_now_s();
    KnockTime time{now, false};
    std::string unusable;
    while (!memory.claim(slot_at(identity, time.at, options.period), now, &unusable)) {
        const std::string where = " for " + options.host + " port " + std::to_string(options.port);
        const std::uint64_t next = time.at - time.at % options.period + options.period;
        const std::string left = std::to_string(next - now);
        if (time.later) {
            say("the next slot's number" + where + " is taken by another knock too: waiting " +
                left + " s for the slot after it");
        } else {
            const std::string used = "this slot's number" + where +
                                     " was used already (each number opens the port once): ";
            if (!options.wait) return fail(used + "the next slot starts in " + left + " s");
            say(used + "waiting " + left + " s for the next slot");
        }
        time = {next, true};
    }
    if (!unusable.empty()) {
        say("warning: cannot remember used slots: " + unusable +
            "; a second knock in this slot would be refused");
    }
    return time;
}

// A knock's connection, and what the check of the port's protection needs of it.
struct Knocked {
    Fd connection;
    const Address* address;
    std::chrono::steady_clock::duration handshake;
};

// Tries each address in the resolver's order, all with the number of the claimed slot. Every
// address gets its socket and number before anything waits or connects, and then the process
// gives up every capability: nothing after needs one. An address tried after a slow one still
// carries that number, which the server accepts until `tolerance` seconds after its slot. On
// failure, the message is out and the error is the exit status.
Expected<Knocked, int> knock(const Options& options, const SeqMac& mac,
                             const std::vector<Address>& addresses, const std::string& identity) {
    const SlotMemory memory = SlotMemory::of_user();
    const auto time = unused_slot(options, memory, identity);
    if (!time) return time.error();
    const UsedSlot claimed = slot_at(identity, time->at, options.period);
    const Knock knock = knock_at(mac, time->at);
    if (!usable(knock)) return fail(unusable_message(knock));

    std::vector<Expected<Fd, ConnectError>> sockets;
    for (const auto& address : addresses) {
        sockets.push_back(knock_socket(address, knock.number));
        if (!sockets.back() && sockets.back().error().kind == ConnectError::Kind::needs_net_admin) {
            // No SYN has left: the number is still unused.
            memory.release(claimed);
            return fail_without_net_admin();
        }
    }
    if (auto dropped = drop_all_capabilities(); !dropped) {
        memory.release(claimed);
        return fail(dropped.error().text);
    }
    if (time->later) sleep_into_slot(time->at);

    std::optional<std::uint64_t> unanswered;  // the time of the last knock the port did not take
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::uint64_t now = epoch_now_s();
        const auto started = std::chrono::steady_clock::now();
        auto connected = std::move(sockets[i]);
        if (connected) {
            connected = connect_socket(std::move(*connected), addresses[i],
                                       std::chrono::seconds(options.timeout));
        }
        if (connected) {
            return Knocked{std::move(connected).value(), &addresses[i],
                           std::chrono::steady_clock::now() - started};
        }
        const ConnectError& error = connected.error();
        if (error.kind == ConnectError::Kind::refused_or_timed_out) unanswered = now;
        say(addresses[i].text() + " port " + std::to_string(options.port) + ": " + error.text);
    }
    // No SYN can have reached the server (no route, say): the number is still unused.
    if (!unanswered) memory.release(claimed);
    if (unanswered) say(failed_knock_message(*unanswered, options.period));
    return 1;
}

// A port that answers a plain connection as well is not protected, and the knock proved
// nothing. A protected port refuses the plain SYN at once or drops it without an answer, so the
// wait is short: a second, or twice the knock's own handshake when that took longer.
int check_protection(const Options& options, const Knocked& knocked) {
    using std::chrono::milliseconds;
    const milliseconds wait = std::max(
        milliseconds(1000), 2 * std::chrono::duration_cast<milliseconds>(knocked.handshake));
    const auto plain = connect_plain(*knocked.address, wait);
    const std::string port = knocked.address->text() + " port " + std::to_string(options.port);
    if (plain) {
        return fail(port +
                    " answers without a knock too, so it is not protected (is the daemon running, "
                    "and does it protect this port?)");
    }
    if (plain.error().kind == ConnectError::Kind::refused_or_timed_out) return 0;
    return fail(port +
                ": a plain connection to check the protection failed: " + plain.error().text);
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

    const auto addresses = resolve(options.host, options.port, options.family);
    if (!addresses) return fail(addresses.error());
    auto knocked = knock(
        options, mac, *addresses,
        slot_identity(options.host, options.port, options.key_port, options.period, key_file->key));
    if (!knocked) return knocked.error();
    const int connection = knocked->connection.get();

    switch (options.mode) {
        case Mode::check:
            return check_protection(options, *knocked);
        case Mode::print:
        case Mode::genkey:
        case Mode::fingerprint:
            return 0;
        case Mode::fdpass:
            if (auto sent = send_fd(STDOUT_FILENO, connection); !sent) return fail(sent.error());
            return 0;
        case Mode::relay:
            if (auto relayed = relay(STDIN_FILENO, STDOUT_FILENO, connection); !relayed) {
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
