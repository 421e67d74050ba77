#include "daemon/main/command_line.h"

#include <iostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace halvoran {

std::variant<CommandLine, EarlyExit> parse_command_line(int argc, const char* const* argv) {
    const std::string name_and_version = fmt::format("{} {}", program_name, HALVORAN_VERSION);
    CLI::App app(
        name_and_version + "\nTCP Sequence number-based knocking; nftables based server protector",
        program_name);
    app.set_help_flag("-h,--help", "Print help information");
    app.set_version_flag("-V,--version", name_and_version, "Print version information");

    CommandLine options;
    app.add_option("-c,--config", options.config, "Configuration path")
        ->type_name("CONFIG")
        ->capture_default_str();
    app.add_flag("--debug", options.debug, "Enable debug logging");
    auto* check = app.add_flag("-t,--check", options.check,
                               "Check the configuration file, print its warnings and each port's "
                               "settings, and exit");
    app.add_flag("--status", options.status,
                 "Print each protected port of the running table with its policy and how many "
                 "numbers are live and used, and exit")
        ->excludes(check);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return EarlyExit{0};
    } catch (const CLI::CallForVersion&) {
        std::cout << name_and_version << '\n';
        return EarlyExit{0};
    } catch (const CLI::ParseError& error) {
        app.exit(error);  // writes the usage error to standard error
        return EarlyExit{2};
    }
    return options;
}

}  // namespace halvoran
