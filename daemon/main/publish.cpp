/*
 * Derives the numbers to publish from the wall clock, in slots that start at multiples of a port's
 * period. authenticators_for() prepares the keys from which live_numbers() and due_numbers()
 * calculate. The state is the caller's PublishedSlots: due_numbers() moves `newest` forward,
 * hold_back_published() moves `resume` forward, and due_numbers() obeys both. live_numbers() does
 * not see that record, so its caller has to pass `resume`.
 */
#include "daemon/main/publish.h"

#include <algorithm>

#include "daemon/core/logging.h"

namespace halvoran {
namespace {

std::uint64_t slot_start(const PortTiming& timing, std::uint64_t now) {
    return now - now % timing.period;
}

// The slot's numbers of every key that is active in it, key by key, each connection's.
void add_slot(std::vector<Number>& numbers, std::uint16_t port,
              const PortAuthenticators& authenticators, std::uint64_t slot, std::uint64_t timeout) {
    for (const PortKey& key : authenticators.keys) {
        if (!key.active(slot)) continue;
        for (std::uint32_t connection = 0; connection < authenticators.connections; ++connection) {
            numbers.push_back({port, key.mac.calc(slot, connection), timeout});
        }
    }
}

}  // namespace

Authenticators authenticators_for(const Config& config) {
    Authenticators authenticators;
    for (const auto& [port, entry] : config.ports) {
        PortAuthenticators& of_port = authenticators[port];
        of_port.connections = config.connections(port);
        for (const Key& key : config.keys(port)) {
            // The authenticator is made from the port and its period, so a changed period needs
            // new authenticators.
            of_port.keys.push_back({SeqMac(key.secret, port, config.timing(port).period),
                                    key.not_before, key.not_after});
        }
    }
    return authenticators;
}

std::uint64_t number_timeout(const PortTiming& timing, std::uint64_t now) {
    // With period 30 and tolerance 10, at 100 the slot began at 90: 30 - 10 + 10 = 30 s are left,
    // until 130.
    return timing.period - now % timing.period + timing.tolerance;
}

std::vector<Number> live_numbers(std::uint16_t port, const PortAuthenticators& authenticators,
                                 const PortTiming& timing, std::uint64_t now,
                                 std::uint64_t resume) {
    std::vector<Number> live;
    const std::uint64_t current = slot_start(timing, now);
    const std::uint64_t current_left = number_timeout(timing, now);
    // A slot k periods back stays valid for current_left - k × period more seconds.
    for (std::uint64_t back = 0; back * timing.period < current_left; ++back) {
        // Near the epoch the unsigned subtraction below would wrap.
        if (back * timing.period > current) break;
        const std::uint64_t slot = current - back * timing.period;
        // Slots are visited from newest to oldest, so every further one would start before
        // `resume` too.
        if (slot < resume) break;
        add_slot(live, port, authenticators, slot, current_left - back * timing.period);
    }
    return live;
}

std::vector<Number> due_numbers(const Config& config, const Authenticators& authenticators,
                                std::uint64_t now, PublishedSlots& published) {
    std::vector<Number> due;
    for (const auto& [port, of_port] : authenticators) {
        const PortTiming timing = config.timing(port);
        const std::uint64_t slot = slot_start(timing, now);
        Published& port_published = published[port];
        // Only the current slot is considered: slots that passed between two calls are not made up
        // for.
        if (slot <= port_published.newest || slot < port_published.resume) continue;
        port_published.newest = slot;
        const std::size_t first = due.size();
        add_slot(due, port, of_port, slot, number_timeout(timing, now));
        for (std::size_t i = first; i < due.size(); ++i) {
            logging::daemon().debug("Allowing sequence {} for port {}", due[i].seq, port);
        }
    }
    return due;
}

std::uint64_t hold_back_published(const Config& config, PublishedSlots& published) {
    std::uint64_t latest = 0;
    for (auto& [port, port_published] : published) {
        // With newest 90 and period 30, the port resumes at 120. The maximum keeps an earlier,
        // later hold in force.
        const std::uint64_t next_slot = port_published.newest + config.timing(port).period;
        port_published.resume = std::max(port_published.resume, next_slot);
        latest = std::max(latest, port_published.resume);
    }
    return latest;
}

}  // namespace halvoran
