#include "daemon/main/publish.h"

#include <cstdio>

#include "daemon/logging.h"

namespace halvoran {

SlotWindow slot_window(const PortTiming& timing, std::uint64_t now) {
    const std::uint64_t phase = now % timing.period;
    // Unsigned arithmetic on purpose: only a change of the value matters, not its size.
    return {now - phase - timing.tolerance, timing.period - phase + timing.tolerance};
}

void publish_pass(const Config& config, const Authenticators& authenticators, std::uint64_t now,
                  std::map<std::uint16_t, std::uint64_t>& last_published, const AddSequence& add) {
    for (const auto& [port, macs] : authenticators) {
        const SlotWindow window = slot_window(config.timing(port), now);
        std::uint64_t& published = last_published[port];  // a new entry reads as 0
        if (window.start != published) {
            for (const SeqMac& mac : macs) {
                const std::uint32_t seq = mac.calc(now);
                logging::daemon().debug("Allowing sequence {} for port {}", seq, port);
                if (auto added = add(seq, port, window.timeout); !added) {
                    std::fprintf(stderr, "%s\n", added.error().text().c_str());
                }
            }
        }
        published = window.start;
    }
}

}  // namespace halvoran
