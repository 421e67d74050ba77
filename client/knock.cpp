#include "client/knock.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "client/failed_knock.h"
#include "client/knock_socket.h"
#include "client/slot.h"
#include "common/caps.h"

namespace halvoran::knock {
namespace {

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

Expected<KnockTime, std::string> claim_slot(const Options& options, const SlotMemory& memory,
                                            const std::string& identity, std::uint64_t now,
                                            const Say& say) {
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
            if (!options.wait) return used + "the next slot starts in " + left + " s";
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

// Every address gets its socket and number before anything waits or connects, and then the
// process gives up every capability: nothing after needs one. An address tried after a slow one
// still carries that number, which the server accepts until `tolerance` seconds after its slot.
Expected<Knocked, std::string> knock(const Options& options, const SeqMac& mac,
                                     const std::vector<Address>& addresses,
                                     const std::string& identity, const KnockLines& lines) {
    const SlotMemory memory = SlotMemory::of_user();
    const auto time = claim_slot(options, memory, identity, epoch_now_s(), lines.notice);
    if (!time) return time.error();
    const UsedSlot claimed = slot_at(identity, time->at, options.period);
    const Knock knock = knock_at(mac, time->at);
    if (!usable(knock)) return unusable_message(knock);

    std::vector<Expected<Fd, ConnectError>> sockets;
    for (const auto& address : addresses) {
        sockets.push_back(knock_socket(address, knock.number));
        if (!sockets.back() && sockets.back().error().kind == ConnectError::Kind::needs_net_admin) {
            // No SYN has left: the number is still unused.
            memory.release(claimed);
            return needs_net_admin_message();
        }
    }
    if (auto dropped = drop_all_capabilities(); !dropped) {
        memory.release(claimed);
        return dropped.error().text;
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
            return Knocked{std::move(connected).value(), addresses[i],
                           std::chrono::steady_clock::now() - started};
        }
        const ConnectError& error = connected.error();
        if (error.kind == ConnectError::Kind::refused_or_timed_out) unanswered = now;
        lines.failed(addresses[i].text() + " port " + std::to_string(options.port) + ": " +
                     error.text);
    }
    // No SYN can have reached the server (no route, say): the number is still unused.
    if (!unanswered) {
        memory.release(claimed);
        return std::string();
    }
    return failed_knock_message(*unanswered, options.period);
}

}  // namespace halvoran::knock
