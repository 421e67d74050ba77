// The daemon's command line: -c/--config, --debug, -t/--check, --status with --json, --explain
// with --at, -h/--help, -V/--version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace halvoran {

inline constexpr const char* program_name = "halvoran-nftables";
inline constexpr const char* default_config_path = "/etc/halvoran-nftables/config.yaml";

// The latest time --at takes: the end of the year 9999.
inline constexpr std::uint64_t max_explain_time = 253'402'300'799;

// Which key and slot a sequence number belongs to, on a port, at a time (default: now).
struct Explain {
    std::uint16_t port;
    std::uint32_t number;
    std::optional<std::uint64_t> at;  // Unix seconds
    bool operator==(const Explain&) const = default;
};

struct CommandLine {
    bool debug = false;
    bool check = false;              // check the configuration file and exit
    bool status = false;             // report the running table and exit
    bool json = false;               // the report as one JSON document
    std::optional<Explain> explain;  // explain a number and exit
    std::string config = default_config_path;
};

// The process ends with this status: 0 after --help or --version, 2 after a usage error.
// The parser has already written its output.
struct EarlyExit {
    int status;
};

std::variant<CommandLine, EarlyExit> parse_command_line(int argc, const char* const* argv);

}  // namespace halvoran
