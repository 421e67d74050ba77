/*
 * Estimates from the ports' effective settings how many numbers their sets and audit index may
 * hold, turns that into bytes, and reports what goes over the limits. The arithmetic runs through
 * helpers that stop at the largest 64-bit value, so an estimate too big to represent still
 * compares as over a limit. Checking goes on after a problem, so one call reports them together.
 */
#include "daemon/config/bounds.h"

#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace halvoran {
namespace {

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

// A product or sum that wrapped around would let the largest configurations pass.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? saturated : product;
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? saturated : sum;
}

// Rounds up without forming a + b - 1, which could wrap for a saturated `a`; `b` must not be 0.
std::uint64_t divided_up(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// Rounding up keeps a total one byte over 256 MiB from being shown as 256, which would read as
// within the limit.
std::uint64_t mebibytes_up(std::uint64_t bytes) {
    return divided_up(bytes, std::uint64_t{1} << 20);
}

std::string counted(std::uint64_t count, std::string_view thing) {
    return fmt::format("{} {}{}", count, thing, count == 1 ? "" : "s");
}

constexpr std::string_view what_to_change =
    "raise period, or lower tolerance, the number of keys or connections";

}  // namespace

// With period 60, tolerance 30, 5 keys and 2 connections the span is 60 + 60 + 2 = 122 s, which
// touches 3 periods when rounded up; one more makes 4 slots, and 4 × 5 × 2 = 40 numbers.
std::uint64_t port_set_elements(PortTiming timing, std::uint64_t keys, std::uint32_t connections) {
    const std::uint64_t span = plus(plus(timing.period, times(2, timing.tolerance)), 2);
    const std::uint64_t slots = plus(divided_up(span, timing.period), 1);
    return times(times(slots, keys), connections);
}

// The hour is rounded up to whole slots on either side of the current one: period 7 gives 515 each
// way, so 1031 slots.
std::uint64_t audit_index_numbers(PortTiming timing, std::uint64_t keys,
                                  std::uint32_t connections) {
    const std::uint64_t slots = plus(times(2, divided_up(3600, timing.period)), 1);
    return times(times(slots, keys), connections);
}

std::vector<std::string> bound_problems(const Config& config) {
    std::vector<std::string> problems;
    if (config.ports.size() > max_ports) {
        problems.push_back(fmt::format(
            "ports lists {} ports, more than the limit of {}: protect fewer ports, or run a daemon "
            "in another network namespace (a container's) for some of them",
            config.ports.size(), max_ports));
    }
    std::uint64_t kernel = 0;
    std::uint64_t daemon = 0;
    std::uint16_t largest = 0;
    std::uint64_t largest_bytes = 0;
    for (const auto& [port, entry] : config.ports) {
        const PortTiming timing = config.timing(port);
        const std::uint64_t keys = config.key_count(port);
        const std::uint32_t connections = config.connections(port);
        const std::uint64_t elements = port_set_elements(timing, keys, connections);
        if (elements > max_port_set_elements) {
            problems.push_back(fmt::format(
                "port {} needs room for {} numbers in each of its two sets (period {} s, "
                "tolerance {} s, {}, {} per key and slot), more than the limit of {}: {}",
                port, elements, timing.period, timing.tolerance, counted(keys, "key"),
                counted(connections, "connection"), max_port_set_elements, what_to_change));
        }
        // Both sets count: 40 elements take 2 × 40 × 160 = 12,800 bytes. A port over its element
        // limit is still added to the sums, so the memory check covers the whole configuration.
        const std::uint64_t sets = times(times(2, elements), kernel_bytes_per_set_element);
        const std::uint64_t index = config.audit(port) == Audit::None
                                        ? 0
                                        : times(audit_index_numbers(timing, keys, connections),
                                                daemon_bytes_per_audit_number);
        kernel = plus(kernel, sets);
        daemon = plus(daemon, index);
        // The map runs in ascending port order and the comparison is strict, so of ports with
        // equal needs the lowest is named.
        if (plus(sets, index) > largest_bytes) {
            largest = port;
            largest_bytes = plus(sets, index);
        }
    }
    const std::uint64_t total = plus(kernel, daemon);
    // The check per port does not make this one redundant: 1,048,576 elements pass there, yet two
    // sets of them at 160 bytes take 320 MiB. The figures shown are rounded up separately, so the
    // two parts may add up to more than the total.
    if (total > max_memory_bytes) {
        problems.push_back(fmt::format(
            "the ports need an estimated {} MiB of memory ({} MiB for their sets in the kernel, "
            "{} MiB for the audit index in the daemon), more than the limit of {} MiB; port {} "
            "needs the most, {} MiB: {}, or audit fewer ports",
            mebibytes_up(total), mebibytes_up(kernel), mebibytes_up(daemon), max_memory_bytes >> 20,
            largest, mebibytes_up(largest_bytes), what_to_change));
    }
    return problems;
}

}  // namespace halvoran
