#include "daemon/main/publish.h"

#include "daemon/logging.h"

namespace halvoran {

SlotWindow slot_window(const PortTiming& timing, std::uint64_t now) {
    const std::uint64_t phase = now % timing.period;
    // Unsigned arithmetic on purpose: only a change of the value matters, not its size.
    return {now - phase - timing.tolerance, timing.period - phase + timing.tolerance};
}

std::vector<Element> live_numbers(const std::vector<SeqMac>& macs, const PortTiming& timing,
                                  std::uint64_t now) {
    std::vector<Element> live;
    const std::uint64_t slot_start = now - now % timing.period;
    const std::uint64_t current_left = slot_window(timing, now).timeout;
    // A slot k periods back stays valid for current_left - k × period more seconds.
    for (std::uint64_t back = 0; back * timing.period < current_left; ++back) {
        if (back * timing.period > slot_start) break;
        const std::uint64_t slot = slot_start - back * timing.period;
        for (const SeqMac& mac : macs) {
            live.push_back({mac.calc(slot), current_left - back * timing.period});
        }
    }
    return live;
}

std::vector<PortNumbers> due_numbers(const Config& config, const Authenticators& authenticators,
                                     std::uint64_t now, LastPublished& last_published) {
    std::vector<PortNumbers> due;
    for (const auto& [port, macs] : authenticators) {
        const SlotWindow window = slot_window(config.timing(port), now);
        std::uint64_t& published = last_published[port];  // a new entry reads as 0
        if (window.start != published && !macs.empty()) {
            PortNumbers numbers{port, {}};
            for (const SeqMac& mac : macs) {
                const std::uint32_t seq = mac.calc(now);
                logging::daemon().debug("Allowing sequence {} for port {}", seq, port);
                numbers.numbers.push_back({seq, window.timeout});
            }
            due.push_back(std::move(numbers));
        }
        published = window.start;
    }
    return due;
}

}  // namespace halvoran
