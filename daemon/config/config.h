// The configuration records, compared by value, and each port's effective settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/error.h"
#include "daemon/nftables/policy.h"

namespace halvoran {

// A port's keys: one key (Single) or a list of keys (List). The form is part of the value, so
// a Single never equals a one-element List.
struct Psk {
    std::variant<std::string, std::vector<std::string>> keys;
    bool operator==(const Psk&) const = default;
};

struct PortConfig {
    std::optional<Psk> psk;
    std::optional<std::uint64_t> period;     // seconds
    std::optional<std::uint64_t> tolerance;  // seconds
    std::optional<bool> reject;
    std::optional<bool> forward;  // also protect the port where its traffic is forwarded
    bool operator==(const PortConfig&) const = default;
};

// A port's slot length and tolerance, in seconds.
struct PortTiming {
    std::uint64_t period;
    std::uint64_t tolerance;
    bool operator==(const PortTiming&) const = default;
};

struct Config {
    std::map<std::uint16_t, PortConfig> ports;
    std::optional<PortConfig> global;
    std::optional<bool> leave_policy;  // absent, false and true are three values
    bool operator==(const Config&) const = default;

    // The port's own keys, else global's, as a list; none when neither has a psk.
    std::optional<std::vector<std::string>> psk(std::uint16_t port) const;
    // Reject when the port's own reject, else global's, is true; Drop otherwise.
    Policy policy(std::uint16_t port) const;
    // The port's own value, else global's, else 30 seconds and 10 seconds.
    PortTiming timing(std::uint16_t port) const;
    // The port's own forward, else global's, else false.
    bool forward(std::uint16_t port) const;
};

// An accepted configuration, and what the operator should hear about it: one line per warning,
// none of which shows a key.
struct LoadedConfig {
    Config config;
    std::vector<std::string> warnings;
};

// A configuration is a few kilobytes; the bound keeps a wrong path from filling the memory.
inline constexpr std::size_t max_config_bytes = std::size_t{1} << 20;

// Reads, maps and validates the configuration file, which must be a regular file (or a symlink
// to one) of at most max_config_bytes. Fails with ConfigIO when it cannot be opened, ConfigParse
// when it cannot be read or mapped, and ConfigValidation.
Result<LoadedConfig> read_config(const std::string& path);

}  // namespace halvoran
