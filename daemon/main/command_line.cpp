/*
 * Turns the program's arguments into either a filled CommandLine or an EarlyExit that tells the
 * caller to end the process. The CLI library writes into local variables while it parses; the
 * numbers of --explain and --at stay text until then and go through decimal(), whose errors end in
 * the same handler as the parser's own. Which options exclude or need one another is declared on
 * the options, so a conflict is refused during parsing.
 */
#include "daemon/main/command_line.h"

#include <charconv>
#include <iostream>
#include <utility>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace halvoran {
namespace {

// The whole of `text` as a decimal number up to `max`. Decimal only: a number copied from a
// capture must not turn octal for a leading zero.
std::uint64_t decimal(const std::string& option, const std::string& name, const std::string& text,
                      std::uint64_t max) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Refuses text without leading digits or beyond 64 bits, text with anything after the digits,
    // and values above max. With a max of 65535, 022 gives 22, while 70000, 22x, -1 and an empty
    // text are refused.
    if (error != std::errc() || stop != end || value > max) {
        throw CLI::ValidationError(
            option, fmt::format("{} {} is not a decimal number from 0 to {}", name, text, max));
    }
    return value;
}

}  // namespace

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
    auto* status = app.add_flag("--status", options.status,
                                "Print each protected port of the running table with its policy "
                                "and how many numbers are live and used, and exit")
                       ->excludes(check);
    app.add_flag("--json", options.json, "With --status: print the report as one JSON document")
        ->needs(status);
    // The parser keeps references to these strings, so they must outlive app.parse().
    std::pair<std::string, std::string> explain;
    auto* explain_option =
        app.add_option("--explain", explain,
                       "Print which key and time slot a sequence number of the port belongs to, "
                       "from the configuration alone, and exit")
            ->type_name("PORT NUMBER")
            ->excludes(check)
            ->excludes(status);
    std::string at;
    auto* at_option =
        app.add_option("--at", at, "With --explain: the time the number was seen, default now")
            ->type_name("UNIX_TIME")
            ->needs(explain_option);

    try {
        app.parse(argc, argv);
        if (explain_option->count() > 0) {
            // The narrowing casts lose nothing, because decimal() has already held each value to
            // the maximum of its target type.
            options.explain = Explain{
                static_cast<std::uint16_t>(decimal("--explain", "PORT", explain.first, UINT16_MAX)),
                static_cast<std::uint32_t>(
                    decimal("--explain", "NUMBER", explain.second, UINT32_MAX)),
                std::nullopt};
            if (at_option->count() > 0) {
                options.explain->at = decimal("--at", "UNIX_TIME", at, max_explain_time);
            }
        }
    } catch (const CLI::CallForHelp&) {
        // The help and version exceptions derive from ParseError too, so their handlers must stand
        // before the general one; otherwise --help would end with status 2.
        std::cout << app.help();
        return EarlyExit{0};
    } catch (const CLI::CallForVersion&) {
        std::cout << name_and_version << '\n';
        return EarlyExit{0};
    } catch (const CLI::ParseError& error) {
        // The status that exit() returns is dropped: every usage error ends with 2.
        app.exit(error);  // writes the usage error to standard error
        return EarlyExit{2};
    }
    return options;
}

}  // namespace halvoran
