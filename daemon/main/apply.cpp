#include "daemon/main/apply.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "daemon/logging.h"
#include "daemon/nftables/table.h"

namespace halvoran {
namespace {

std::vector<std::string> keys_of(const Config& config, std::uint16_t port) {
    auto keys = config.psk(port);
    if (!keys) {
        // Validation guarantees every port a key list; without one there is nothing sane to do.
        std::fputs("Internal error\n", stderr);
        std::exit(1);
    }
    return std::move(*keys);
}

Authenticators authenticators_for(const Config& config) {
    Authenticators authenticators;
    for (const auto& [port, entry] : config.ports) {
        auto& macs = authenticators[port];
        for (const auto& key : keys_of(config, port)) {
            macs.emplace_back(key, port, config.timing(port).period);
        }
    }
    return authenticators;
}

std::optional<AllowedSources> allowed_sources(const std::optional<AllowList>& allow) {
    if (!allow) return std::nullopt;
    return AllowedSources{interval_elements(allow->ipv4, false),
                          interval_elements(allow->ipv6, true)};
}

// Every port of `protection` open with its live numbers at `now`, every closed port closed.
WantedTable wanted_table(const Protection& protection, std::uint64_t now) {
    WantedTable wanted;
    wanted.nflog_group = protection.config.nflog_group();
    wanted.owned = protection.owned;
    for (const auto& [port, macs] : protection.authenticators) {
        const PortTiming timing = protection.config.timing(port);
        const auto record = protection.published.find(port);
        const std::uint64_t resume =
            record == protection.published.end() ? 0 : record->second.resume;
        wanted.open.push_back({port, protection.config.policy(port), set_timeout(timing),
                               set_size(timing, macs.size()),
                               live_numbers(macs, timing, now, resume),
                               protection.config.forward(port), protection.config.audit(port),
                               allowed_sources(protection.config.allow(port))});
    }
    for (const auto& [port, closed] : protection.closed) wanted.closed.push_back(closed);
    return wanted;
}

// libnftables builds the whole ruleset and transaction in memory; with thousands of ports that
// is a hundred megabytes, which the heap would keep for the rest of the daemon's life.
void release_memory() { malloc_trim(0); }

// The numbers of `wanted` are in the kernel now: the main loop publishes from the next slot on.
// What a port published before stays recorded, so that no slot is published twice after the
// clock stepped back, whatever the configuration says now.
void published(Protection& protection, const WantedTable& wanted, std::uint64_t now) {
    PublishedSlots kept;
    for (const OpenPort& port : wanted.open) {
        Published& record = kept[port.port];
        if (const auto before = protection.published.find(port.port);
            before != protection.published.end()) {
            record = before->second;
        }
        for (const Element& number : port.live) {
            logging::daemon().debug("Allowing sequence {} for port {}", number.seq, port.port);
        }
        if (!port.live.empty()) {
            const std::uint64_t period = protection.config.timing(port.port).period;
            record.newest = std::max(record.newest, now - now % period);
        }
    }
    protection.published = std::move(kept);
}

}  // namespace

std::uint64_t set_timeout(const PortTiming& timing) { return timing.period + 2 * timing.tolerance; }

std::uint64_t set_size(const PortTiming& timing, std::size_t keys) {
    // A number lives at most `timeout` seconds and may then wait as long as the collector's
    // interval, 2 × timeout, before it stops counting: 3 × timeout seconds hold this many slots.
    const std::uint64_t timeout = set_timeout(timing);
    const std::uint64_t slots = (3 * timeout + timing.period - 1) / timing.period + 1;
    // nft reads size 0 as no limit and then lists no size at all, so a port without keys gets
    // room for one number, which it never publishes.
    return std::max<std::uint64_t>(std::max(slots, timing.tolerance / timing.period + 8) * keys, 1);
}

Result<> apply_config(NftChannel& nft, Protection& state, const Config& next, bool first,
                      std::uint64_t now) {
    Protection candidate{next, authenticators_for(next), state.closed, state.published,
                         state.owned};
    std::vector<std::uint16_t> removed;
    if (!first) {
        const bool leave = state.config.leave_policy.value_or(false);
        for (const auto& [port, entry] : state.config.ports) {
            if (next.ports.contains(port)) continue;
            if (leave) {
                candidate.closed[port] = {port, state.config.policy(port),
                                          state.config.forward(port)};
            } else {
                removed.push_back(port);
            }
        }
    }
    for (const auto& [port, entry] : next.ports) candidate.closed.erase(port);
    for (const std::uint16_t port : removed) candidate.closed.erase(port);

    WantedTable wanted = wanted_table(candidate, now);
    wanted.removed = std::move(removed);
    auto applied = apply_table(nft, wanted);
    release_memory();
    if (!applied) return std::move(applied).error();
    published(candidate, wanted, now);
    state = std::move(candidate);
    return {};
}

Result<std::vector<std::string>> restore_protection(NftChannel& nft, Protection& state,
                                                    std::uint64_t now) {
    const WantedTable wanted = wanted_table(state, now);
    auto restored = restore_table(nft, wanted);
    release_memory();
    if (restored && !restored->empty()) published(state, wanted, now);
    return restored;
}

bool cleanup(NftChannel& nft, const Config& config, const ClosedPorts& closed, bool owned) {
    auto& log = logging::daemon();
    if (!config.leave_policy.value_or(false)) {
        if (auto removed = teardown_table(nft); !removed) {
            log.error("Unable to clean up nftables: {}", removed.error().debug());
            return false;
        }
        return true;
    }

    WantedTable wanted;
    wanted.owned = owned;
    for (const auto& [port, entry] : config.ports) {
        wanted.closed.push_back({port, config.policy(port), config.forward(port)});
    }
    for (const auto& [port, closed_port] : closed) {
        if (!config.ports.contains(port)) wanted.closed.push_back(closed_port);
    }
    if (wanted.closed.empty() || apply_table(nft, wanted)) return true;
    // Port by port, so that one failure leaves as few ports open as possible.
    bool all_closed = true;
    for (const ClosedPort& port : wanted.closed) {
        WantedTable one;
        one.closed = {port};
        one.owned = owned;
        if (auto done = apply_table(nft, one); !done) {
            log.error("Unable to clean up nftables: {}", done.error().debug());
            all_closed = false;
        }
    }
    return all_closed;
}

}  // namespace halvoran
