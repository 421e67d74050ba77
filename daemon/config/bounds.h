// How much room a configuration asks of the kernel and of the daemon, and the limits that keep a
// configuration from taking the machine's memory (period 1 with a day's tolerance and thousands
// of keys asks for billions of numbers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/config/config.h"

namespace halvoran {

// The limits and what they are measured in, in one place. They are estimates, to be tuned from
// measurement.
//
// A port's sets, each at most this many elements. Period 1 with tolerance 86400 gives every key
// 172,804 numbers, so six keys at most; period 30 with tolerance 10 gives it three.
inline constexpr std::uint64_t max_port_set_elements = std::uint64_t{1} << 20;
// What an element of a sequence set takes in the kernel: the element with its key, timeout and
// expiration, rounded up to its slab object, and its share of the hash table's buckets.
inline constexpr std::uint64_t kernel_bytes_per_set_element = 160;
// What a number of the audit index takes in the daemon: the number itself and the two 4-byte
// cells of a hash table kept at most half full (see daemon/audit/number_index.h).
inline constexpr std::uint64_t daemon_bytes_per_audit_number = 12;
// What every port together may take, the kernel's sets and the daemon's audit index.
inline constexpr std::uint64_t max_memory_bytes = std::uint64_t{256} << 20;
// The most ports a configuration may protect: the daemon makes a table of that many in about
// 2 s on two cores, so that an exit signal during any set-up, reload or restore is acted on
// within 5 s. A port's chain and rules take the kernel's and the daemon's memory too, and set-up
// grows faster than the ports beyond this (7 s at twice as many).
inline constexpr std::size_t max_ports = 4096;

// The most numbers of one port in each of the table's two sequence sets at once:
// (⌈(P + 2T + 2) / P⌉ + 1) × keys × connections. A slot's numbers are valid for its period and
// the tolerance after it, a used number stays refused for P + 2T, and the kernel's collector
// removes expired ones within about 2 s. Period at least 1; saturates instead of wrapping.
std::uint64_t port_set_elements(PortTiming timing, std::uint64_t keys, std::uint32_t connections);

// The numbers in the audit index of an audited port: those of every slot within an hour of now,
// (2 × ⌈3600 / P⌉ + 1) × keys × connections. Period at least 1; saturates instead of wrapping.
std::uint64_t audit_index_numbers(PortTiming timing, std::uint64_t keys, std::uint32_t connections);

// One line when the configuration lists more than max_ports ports, one for each port whose sets
// would need more than max_port_set_elements, and one when the ports together would need more
// than max_memory_bytes, each with what to change; none when the configuration keeps within
// them. Every key listed counts, whatever its dates: each is in
// the sets on its days. Periods must lie in 1 to 86400 and connections in 1 to 64.
std::vector<std::string> bound_problems(const Config& config);

}  // namespace halvoran
