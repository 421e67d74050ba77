#include "daemon/main/apply.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "daemon/logging.h"
#include "daemon/nftables/port_chain.h"
#include "daemon/nftables/table.h"

namespace halvoran {
namespace {

Result<> remove_departed_ports(Authenticators& authenticators, const Config& next,
                               const Config& previous) {
    const bool leave = previous.leave_policy.value_or(false);
    for (const auto& [port, entry] : previous.ports) {
        if (next.ports.contains(port)) continue;
        authenticators.erase(port);
        if (auto removed = remove_port_rules(port, leave, previous.policy(port)); !removed) {
            return removed;
        }
    }
    return {};
}

std::vector<std::string> keys_of(const Config& config, std::uint16_t port) {
    auto keys = config.psk(port);
    if (!keys) {
        // Validation guarantees every port a key list; without one there is nothing sane to do.
        std::fputs("Internal error\n", stderr);
        std::exit(1);
    }
    return std::move(*keys);
}

}  // namespace

std::uint64_t set_timeout(const PortTiming& timing) { return timing.period + 2 * timing.tolerance; }

std::uint64_t set_size(const PortTiming& timing, std::size_t keys) {
    return (timing.tolerance / timing.period + 8) * keys;
}

Result<> apply_config(Authenticators& authenticators, const Config& next, const Config* previous) {
    if (previous) {
        if (auto removed = remove_departed_ports(authenticators, next, *previous); !removed) {
            return removed;
        }
    }
    for (const auto& [port, entry] : next.ports) {
        const PortTiming timing = next.timing(port);
        const std::vector<std::string> keys = keys_of(next, port);

        std::vector<SeqMac> macs;
        macs.reserve(keys.size());
        for (const auto& key : keys) macs.emplace_back(key, port, timing.period);

        if (auto ensured = ensure_port_rules(port, set_timeout(timing), next.policy(port),
                                             set_size(timing, keys.size()));
            !ensured) {
            return ensured;
        }
        authenticators.insert_or_assign(port, std::move(macs));
    }
    return {};
}

bool cleanup(const Config& config) {
    auto& log = logging::daemon();
    if (!config.leave_policy.value_or(false)) {
        if (auto removed = teardown_table(); !removed) {
            log.error("Unable to clean up nftables: {}", removed.error().debug());
            return false;
        }
        return true;
    }

    // Every port is tried, so that one failure leaves as few ports open as possible.
    bool all_closed = true;
    for (const auto& [port, entry] : config.ports) {
        if (auto closed = remove_port_rules(port, true, config.policy(port)); !closed) {
            log.error("Unable to clean up nftables: {}", closed.error().debug());
            all_closed = false;
        }
    }
    return all_closed;
}

}  // namespace halvoran
