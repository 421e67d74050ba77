#include "client/knock.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "client/failed_knock.h"
#include "client/knock_socket.h"
#include "common/caps.h"

namespace halvoran::knock {
namespace {

// Sleeps until `wake_ms` on the wall clock, or until `stop` becomes readable: false then.
bool sleep_until(std::uint64_t wake_ms, int stop) {
    if (stop < 0) {
        // Nothing to watch: the kernel's sleep on the wall clock follows its steps exactly.
        const timespec wake{static_cast<time_t>(wake_ms / 1000),
                            static_cast<long>(wake_ms % 1000 * 1'000'000)};
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
        }
        return true;
    }
    // A clock that cannot be read has nothing left to wait for; the knock then says what failed.
    for (std::uint64_t now_ms; (now_ms = epoch_now_ms().value_or(wake_ms)) < wake_ms;) {
        pollfd wait{stop, POLLIN, 0};
        // The wall clock decides, so the wait starts over in slices of at most a second.
        const auto slice = static_cast<int>(std::min<std::uint64_t>(wake_ms - now_ms, 1000));
        if (poll(&wait, 1, slice) > 0) return false;
    }
    return true;
}

std::uint64_t slot_end_of(std::uint64_t time, std::uint64_t period) {
    return time - time % period + period;
}

// Why no address took a knock: a timeout where any address left it unanswered, else a refusal
// where any refused it, else what kept every SYN from the server (no route, say), or the stop.
struct Unopened {
    ConnectError::Kind kind = ConnectError::Kind::other;
    int os_error = 0;
    std::uint64_t knocked_at = 0;  // when the last SYN that reached the port left, Unix seconds
};

int rank(ConnectError::Kind kind) {
    switch (kind) {
        case ConnectError::Kind::stopped:
            return 3;
        case ConnectError::Kind::timed_out:
            return 2;
        case ConnectError::Kind::refused:
            return 1;
        case ConnectError::Kind::other:
        case ConnectError::Kind::needs_net_admin:
            break;
    }
    return 0;
}

class Knocker {
  public:
    Knocker(const Options& options, const SeqMac& mac, const std::vector<Address>& addresses,
            const std::string& identity, const KnockLines& lines, int stop)
        : options_(options),
          mac_(mac),
          addresses_(addresses),
          identity_(identity),
          lines_(lines),
          stop_(stop) {}

    Expected<Knocked, KnockFailure> run();

  private:
    // The memory's answer for the current slot, after waiting in the memory for the SYN-ACKs
    // of other knocks as long as ack_wait_ms allows (and not at all for a retry).
    Expected<Claim, KnockFailure> claim();
    // Waits until just after the current slot, saying why once; an error when it may not.
    Expected<void, KnockFailure> wait_for_next_slot();
    // A socket for each address, whose SYN will carry `number`; an error only when the process
    // may not set the number.
    Expected<std::vector<Expected<Fd, ConnectError>>, KnockFailure> sockets(std::uint32_t number);
    // Connects the sockets in turn, each to its address, and says why each that fails did.
    Expected<Knocked, Unopened> connect_in_turn(std::vector<Expected<Fd, ConnectError>> sockets);
    // What a knock that ends unopened says.
    KnockFailure failure(const Unopened& unopened) const;

    const Options& options_;
    const SeqMac& mac_;
    const std::vector<Address>& addresses_;
    const std::string& identity_;
    const KnockLines& lines_;
    const int stop_;
    const SlotMemory memory_ = SlotMemory::of_user();

    std::uint64_t slot_end_ = 0;  // of the slot the knock takes its numbers from
    std::uint32_t from_ = 0;      // the index to take where the memory cannot tell
    std::uint32_t refused_ = 0;   // numbers of the slot that the port refused to this knock
    bool warned_ = false;         // of a memory that cannot be used
    bool said_wait_ = false;      // why it waits for the next slot
};

const KnockFailure ending{KnockFailure::Kind::ending, ""};

Expected<Claim, KnockFailure> Knocker::claim() {
    std::uint64_t patient_until = 0;
    while (true) {
        const auto now = epoch_now_ms();
        if (!now) return KnockFailure{KnockFailure::Kind::failed, now.error()};
        if (patient_until == 0) patient_until = *now + ack_wait_ms;
        const std::uint64_t slot_end = slot_end_of(*now / 1000, options_.period);
        if (slot_end != slot_end_) {
            slot_end_ = slot_end;
            from_ = 0;
            refused_ = 0;
        }
        const bool patient = refused_ == 0 && *now < patient_until;
        std::string unusable;
        const Claim claim = memory_.claim({identity_, slot_end_, from_}, options_.connections, *now,
                                          patient, &unusable);
        if (!unusable.empty() && !warned_) {
            lines_.notice(unusable_memory_message(unusable));
            warned_ = true;
        }
        if (claim.kind != Claim::Kind::await_ack) return claim;
        if (!sleep_until(*now + ack_poll_ms, stop_)) return ending;
    }
}

Expected<void, KnockFailure> Knocker::wait_for_next_slot() {
    const auto now = epoch_now_s();
    if (!now) return KnockFailure{KnockFailure::Kind::failed, now.error()};
    if (*now >= slot_end_) return {};
    const std::uint64_t seconds = slot_end_ - *now;
    if (!options_.wait) {
        return KnockFailure{KnockFailure::Kind::no_number,
                            spent_slot_message(options_, seconds, false)};
    }
    if (!said_wait_) lines_.notice(spent_slot_message(options_, seconds, true));
    said_wait_ = true;
    // The server publishes a slot's numbers just after the slot begins.
    if (!sleep_until(slot_end_ * 1000 + 500, stop_)) return ending;
    return {};
}

Expected<std::vector<Expected<Fd, ConnectError>>, KnockFailure> Knocker::sockets(
    std::uint32_t number) {
    const KnockFailure needs{KnockFailure::Kind::needs_capability, needs_net_admin_message()};
    std::vector<Expected<Fd, ConnectError>> sockets;
    for (const auto& address : addresses_) {
        if (!raise_net_admin()) return needs;
        sockets.push_back(knock_socket(address, number));
        if (auto lowered = lower_capabilities(); !lowered) {
            return KnockFailure{KnockFailure::Kind::failed, lowered.error().text};
        }
        if (!sockets.back() && sockets.back().error().kind == ConnectError::Kind::needs_net_admin) {
            return needs;
        }
    }
    return sockets;
}

Expected<Knocked, Unopened> Knocker::connect_in_turn(
    std::vector<Expected<Fd, ConnectError>> sockets) {
    Unopened unopened;
    for (std::size_t i = 0; i < addresses_.size(); ++i) {
        const std::uint64_t now = epoch_now_s().value_or(0);
        const auto started = std::chrono::steady_clock::now();
        auto connected = std::move(sockets[i]);
        if (connected) {
            connected = connect_socket(std::move(*connected), addresses_[i],
                                       std::chrono::seconds(options_.timeout), stop_);
        }
        if (connected) {
            return Knocked{std::move(connected).value(), addresses_[i],
                           std::chrono::steady_clock::now() - started};
        }
        const ConnectError& error = connected.error();
        if (rank(error.kind) >= rank(unopened.kind)) {
            unopened.kind = error.kind;
            unopened.os_error = error.os_error;
        }
        if (error.kind == ConnectError::Kind::stopped) return unopened;
        if (rank(error.kind) > 0) unopened.knocked_at = now;
        lines_.failed(addresses_[i].text() + " port " + std::to_string(options_.port) + ": " +
                      error.text);
    }
    return unopened;
}

KnockFailure Knocker::failure(const Unopened& unopened) const {
    switch (unopened.kind) {
        case ConnectError::Kind::stopped:
            return ending;
        case ConnectError::Kind::refused:
        case ConnectError::Kind::timed_out:
            return {unopened.kind == ConnectError::Kind::refused ? KnockFailure::Kind::refused
                                                                 : KnockFailure::Kind::not_answered,
                    failed_knock_message(unopened.knocked_at, options_.period), unopened.os_error};
        case ConnectError::Kind::other:
        case ConnectError::Kind::needs_net_admin:
            break;
    }
    return {KnockFailure::Kind::unreachable,
            "no address of " + options_.host + " took the knock, whose number stays unused",
            unopened.os_error};
}

// Every address gets its socket and number before anything waits or connects. An address tried
// after a slow one still carries that number, which the server accepts until `tolerance`
// seconds after its slot.
Expected<Knocked, KnockFailure> Knocker::run() {
    if (auto lowered = lower_capabilities(); !lowered) {
        return KnockFailure{KnockFailure::Kind::failed, lowered.error().text};
    }
    while (true) {
        auto claimed = claim();
        if (!claimed) return std::move(claimed).error();
        if (claimed->kind == Claim::Kind::spent) {
            if (auto waited = wait_for_next_slot(); !waited) return std::move(waited).error();
            continue;
        }
        const SlotNumber number{identity_, slot_end_, claimed->index};
        from_ = claimed->index + 1;
        const std::uint32_t seq = mac_.calc(slot_end_ - options_.period, claimed->index);
        // A SYN cannot carry 0, which the kernel reads as "choose one": the next number serves.
        if (seq == 0) {
            memory_.settle(number, claimed->send_at_ms);
            continue;
        }
        auto sockets = this->sockets(seq);
        if (!sockets) {
            memory_.release(number, epoch_now_ms().value_or(0));
            return std::move(sockets).error();
        }
        if (!sleep_until(claimed->send_at_ms, stop_)) {
            memory_.release(number, epoch_now_ms().value_or(0));
            return ending;
        }
        auto connected = connect_in_turn(std::move(*sockets));
        const std::uint64_t after = epoch_now_ms().value_or(0);
        if (connected) {
            memory_.acknowledge(number, after);
            return std::move(connected).value();
        }
        const Unopened& unopened = connected.error();
        if (rank(unopened.kind) == 0) {
            memory_.release(number, after);
            return failure(unopened);
        }
        memory_.settle(number, after);
        if (unopened.kind == ConnectError::Kind::stopped) return ending;
        // A refusal costs nothing, and a client elsewhere with the key may have used the number.
        if (unopened.kind == ConnectError::Kind::refused && ++refused_ < options_.connections) {
            continue;
        }
        if (!claimed->proven) return failure(unopened);
        // The key is right, so the server has not published the number: none comes in this slot.
        memory_.spend(number, after);
        if (auto waited = wait_for_next_slot(); !waited) return std::move(waited).error();
    }
}

}  // namespace

std::string spent_slot_message(const Options& options, std::uint64_t seconds, bool waits) {
    const std::string first = options.connections == 1
                                  ? "its first number"
                                  : "its first " + std::to_string(options.connections) + " numbers";
    return "the server published no more numbers of this slot for " + options.host + " port " +
           std::to_string(options.port) +
           " (the port opened to earlier ones but not to the next: an older daemon publishes "
           "only " +
           first + ", or the service stopped): " +
           (waits ? "waiting " + std::to_string(seconds) + " s for the next slot"
                  : "the next slot starts in " + std::to_string(seconds) + " s");
}

std::string unusable_memory_message(const std::string& why) {
    return "warning: cannot remember used numbers: " + why +
           "; another knock in this slot would send the same number";
}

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

Expected<Knocked, KnockFailure> knock(const Options& options, const SeqMac& mac,
                                      const std::vector<Address>& addresses,
                                      const std::string& identity, const KnockLines& lines,
                                      int stop) {
    return Knocker(options, mac, addresses, identity, lines, stop).run();
}

}  // namespace halvoran::knock
