// The daemon's command line: -c/--config, --debug, -t/--check, --status, -h/--help,
// -V/--version.
#pragma once

#include <string>
#include <variant>

namespace halvoran {

inline constexpr const char* program_name = "halvoran-nftables";
inline constexpr const char* default_config_path = "/etc/halvoran-nftables/config.yaml";

struct CommandLine {
    bool debug = false;
    bool check = false;   // check the configuration file and exit
    bool status = false;  // report the running table and exit
    std::string config = default_config_path;
};

// The process ends with this status: 0 after --help or --version, 2 after a usage error.
// The parser has already written its output.
struct EarlyExit {
    int status;
};

std::variant<CommandLine, EarlyExit> parse_command_line(int argc, const char* const* argv);

}  // namespace halvoran
