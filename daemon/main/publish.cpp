#include "daemon/main/publish.h"

#include <algorithm>

#include "daemon/logging.h"

namespace halvoran {
namespace {

std::uint64_t slot_start(const PortTiming& timing, std::uint64_t now) {
    return now - now % timing.period;
}

}  // namespace

std::uint64_t number_timeout(const PortTiming& timing, std::uint64_t now) {
    return timing.period - now % timing.period + timing.tolerance;
}

std::vector<Element> live_numbers(const std::vector<SeqMac>& macs, const PortTiming& timing,
                                  std::uint64_t now, std::uint64_t resume) {
    std::vector<Element> live;
    const std::uint64_t current = slot_start(timing, now);
    const std::uint64_t current_left = number_timeout(timing, now);
    // A slot k periods back stays valid for current_left - k × period more seconds.
    for (std::uint64_t back = 0; back * timing.period < current_left; ++back) {
        if (back * timing.period > current) break;
        const std::uint64_t slot = current - back * timing.period;
        if (slot < resume) break;
        for (const SeqMac& mac : macs) {
            live.push_back({mac.calc(slot), current_left - back * timing.period});
        }
    }
    return live;
}

std::vector<PortNumbers> due_numbers(const Config& config, const Authenticators& authenticators,
                                     std::uint64_t now, PublishedSlots& published) {
    std::vector<PortNumbers> due;
    for (const auto& [port, macs] : authenticators) {
        const PortTiming timing = config.timing(port);
        const std::uint64_t slot = slot_start(timing, now);
        Published& port_published = published[port];
        if (slot <= port_published.newest || slot < port_published.resume) continue;
        port_published.newest = slot;
        if (macs.empty()) continue;
        PortNumbers numbers{port, {}};
        for (const SeqMac& mac : macs) {
            const std::uint32_t seq = mac.calc(now);
            logging::daemon().debug("Allowing sequence {} for port {}", seq, port);
            numbers.numbers.push_back({seq, number_timeout(timing, now)});
        }
        due.push_back(std::move(numbers));
    }
    return due;
}

std::uint64_t hold_back_published(const Config& config, PublishedSlots& published) {
    std::uint64_t latest = 0;
    for (auto& [port, port_published] : published) {
        const std::uint64_t next_slot = port_published.newest + config.timing(port).period;
        port_published.resume = std::max(port_published.resume, next_slot);
        latest = std::max(latest, port_published.resume);
    }
    return latest;
}

}  // namespace halvoran
