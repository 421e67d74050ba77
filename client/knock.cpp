#include "client/knock.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "client/failed_knock.h"
#include "client/knock_socket.h"
#include "client/slot.h"
#include "common/caps.h"

namespace halvoran::knock {
namespace {

// Sleeps until half a second into the slot that starts at `slot_start` (the server publishes a
// slot's numbers just after the slot begins), or until `stop` becomes readable: false then.
bool sleep_into_slot(std::uint64_t slot_start, int stop) {
    if (stop < 0) {
        // Nothing to watch: the kernel's sleep on the wall clock follows its steps exactly.
        const timespec wake{static_cast<time_t>(slot_start), 500'000'000};
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
        }
        return true;
    }
    const std::uint64_t wake_ms = slot_start * 1000 + 500;
    // A clock that cannot be read has nothing left to wait for; the knock then says what failed.
    for (std::uint64_t now_ms; (now_ms = epoch_now_ms().value_or(wake_ms)) < wake_ms;) {
        pollfd wait{stop, POLLIN, 0};
        // The wall clock decides, so the wait starts over in slices of at most a second.
        const auto slice = static_cast<int>(std::min<std::uint64_t>(wake_ms - now_ms, 1000));
        if (poll(&wait, 1, slice) > 0) return false;
    }
    return true;
}

std::uint64_t slot_end(std::uint64_t time, std::uint64_t period) {
    return time - time % period + period;
}

// The number in the memory that a knock at `time` carries.
SlotNumber number_of(const std::string& identity, const KnockTime& time, std::uint64_t period) {
    return {identity, slot_end(time.at, period), time.connection};
}

// "this slot's number ... was used already", or with several connections "this slot's 8
// numbers ... were used already".
std::string slot_used(const Options& options, bool later, std::uint64_t seconds) {
    const bool one = options.connections == 1;
    const std::string numbers = one ? "number" : std::to_string(options.connections) + " numbers";
    const std::string where = " for " + options.host + " port " + std::to_string(options.port);
    const std::string left = std::to_string(seconds);
    if (later) {
        return "the next slot's " + numbers + where +
               (one ? " is taken by another knock too" : " are taken by other knocks too") +
               ": waiting " + left + " s for the slot after it";
    }
    return "this slot's " + numbers + where + (one ? " was" : " were") +
           " used already (each number opens the port once): " +
           (options.wait ? "waiting " + left + " s for the next slot"
                         : "the next slot starts in " + left + " s");
}

// A socket for each address, whose SYN will carry `number`; an error only when the process may
// not set the number, which is what stops the knock.
Expected<std::vector<Expected<Fd, ConnectError>>, std::string> knock_sockets(
    const std::vector<Address>& addresses, std::uint32_t number, Privilege privilege) {
    std::vector<Expected<Fd, ConnectError>> sockets;
    for (const auto& address : addresses) {
        const bool raised = privilege == Privilege::drop_when_set || raise_net_admin();
        if (!raised) return needs_net_admin_message();
        sockets.push_back(knock_socket(address, number));
        if (privilege == Privilege::raise_when_needed) {
            if (auto lowered = lower_capabilities(); !lowered) return lowered.error().text;
        }
        if (!sockets.back() && sockets.back().error().kind == ConnectError::Kind::needs_net_admin) {
            return needs_net_admin_message();
        }
    }
    if (privilege == Privilege::drop_when_set) {
        if (auto dropped = drop_all_capabilities(); !dropped) return dropped.error().text;
    }
    return sockets;
}

// Why no address took a knock: when one the port refused or left unanswered, the time of the
// last such attempt; none when no SYN can have reached the server (no route, say).
using Unanswered = std::optional<std::uint64_t>;

// Connects the sockets in turn, each to its address, and says why each that fails did.
Expected<Knocked, Unanswered> connect_in_turn(const Options& options,
                                              const std::vector<Address>& addresses,
                                              std::vector<Expected<Fd, ConnectError>> sockets,
                                              const Say& failed, int stop) {
    Unanswered unanswered;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::uint64_t now = epoch_now_s().value_or(0);
        const auto started = std::chrono::steady_clock::now();
        auto connected = std::move(sockets[i]);
        if (connected) {
            connected = connect_socket(std::move(*connected), addresses[i],
                                       std::chrono::seconds(options.timeout), stop);
        }
        if (connected) {
            return Knocked{std::move(connected).value(), addresses[i],
                           std::chrono::steady_clock::now() - started};
        }
        const ConnectError& error = connected.error();
        if (error.kind == ConnectError::Kind::refused_or_timed_out) unanswered = now;
        failed(addresses[i].text() + " port " + std::to_string(options.port) + ": " + error.text);
    }
    return unanswered;
}

}  // namespace

std::string needs_net_admin_message() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    const std::string program = length > 0 && static_cast<std::size_t>(length) < sizeof self
                                    ? std::string(self, static_cast<std::size_t>(length))
                                    : program_name;
    return "setting the initial sequence number needs CAP_NET_ADMIN: run as root, or grant it "
           "with `setcap cap_net_admin+ep " +
           program + "`";
}

Expected<KnockTime, std::string> claim_number(const Options& options, const SlotMemory& memory,
                                              const std::string& identity, std::uint64_t now,
                                              const Say& say) {
    KnockTime time{now, 0, false};
    std::string unusable;
    std::optional<SlotNumber> claimed;
    while (!(claimed = memory.claim(number_of(identity, time, options.period), options.connections,
                                    now, &unusable))) {
        const std::uint64_t next = slot_end(time.at, options.period);
        if (!time.later && !options.wait) return slot_used(options, false, next - now);
        say(slot_used(options, time.later, next - now));
        time = {next, 0, true};
    }
    if (!unusable.empty()) {
        say("warning: cannot remember used slots: " + unusable +
            "; a second knock in this slot would be refused");
    }
    time.connection = claimed->connection;
    return time;
}

std::optional<KnockTime> claim_retry(const Options& options, const SlotMemory& memory,
                                     const std::string& identity, const KnockTime& failed,
                                     std::uint64_t now) {
    if (failed.connection + 1 >= options.connections) return std::nullopt;
    const KnockTime next{failed.at, failed.connection + 1, false};
    const auto claimed =
        memory.claim(number_of(identity, next, options.period), options.connections, now);
    if (!claimed) return std::nullopt;
    return KnockTime{failed.at, claimed->connection, false};
}

// Every address gets its socket and number before anything waits or connects. An address tried
// after a slow one still carries that number, which the server accepts until `tolerance`
// seconds after its slot.
Expected<Knocked, std::string> knock(const Options& options, const SeqMac& mac,
                                     const std::vector<Address>& addresses,
                                     const std::string& identity, const KnockLines& lines,
                                     Privilege privilege, int stop) {
    if (privilege == Privilege::raise_when_needed) {
        if (auto lowered = lower_capabilities(); !lowered) return lowered.error().text;
    }
    const SlotMemory memory = SlotMemory::of_user();
    const auto now = epoch_now_s();
    if (!now) return now.error();
    auto time = claim_number(options, memory, identity, *now, lines.notice);
    if (!time) return time.error();
    while (true) {
        const SlotNumber claimed = number_of(identity, *time, options.period);
        const Knock knock = knock_at(mac, time->at, time->connection);
        if (!usable(knock)) return unusable_message(knock);
        auto sockets = knock_sockets(addresses, knock.number, privilege);
        if (!sockets) {
            // No SYN has left: the number is still unused.
            memory.release(claimed);
            return std::move(sockets).error();
        }
        if (time->later && !sleep_into_slot(time->at, stop)) {
            memory.release(claimed);
            return std::string();
        }
        auto connected =
            connect_in_turn(options, addresses, std::move(*sockets), lines.failed, stop);
        if (connected) return std::move(connected).value();
        const Unanswered unanswered = connected.error();
        if (!unanswered) {
            memory.release(claimed);
            return std::string();
        }
        const auto later = epoch_now_s();
        if (!later) return later.error();
        const auto retry = claim_retry(options, memory, identity, *time, *later);
        if (!retry) return failed_knock_message(*unanswered, options.period);
        time = *retry;
    }
}

}  // namespace halvoran::knock
