#include "client/options.h"

#include <iostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace halvoran::knock {
namespace {

constexpr const char* footer =
    "Connecting needs CAP_NET_ADMIN to set the initial sequence number: run as root, or grant it\n"
    "once with `setcap cap_net_admin+ep halvoran-knock`. Every capability is dropped as soon as\n"
    "the connection stands. --print needs no privilege.\n"
    "\n"
    "With ssh:\n"
    "  ssh -o ProxyCommand='halvoran-knock -k KEYFILE %h %p' HOST\n"
    "  ssh -o ProxyUseFdpass=yes -o ProxyCommand='halvoran-knock --fdpass -k KEYFILE %h %p' "
    "HOST";

}  // namespace

std::variant<Options, EarlyExit> parse_command_line(int argc, const char* const* argv) {
    const std::string name_and_version = fmt::format("{} {}", program_name, HALVORAN_VERSION);
    CLI::App app(name_and_version +
                     "\nOpens a TCP connection whose SYN carries the port's current knock sequence "
                     "number,\nthen relays standard input and output over it",
                 program_name);
    app.set_help_flag("-h,--help", "Print help information");
    app.set_version_flag("-V,--version", name_and_version, "Print version information");
    app.footer(footer);

    Options options;
    app.add_option("HOST", options.host, "Host name or address to connect to")->required();
    app.add_option("PORT", options.port, "Protected TCP port")
        ->required()
        ->check(CLI::Range(1, 65535));
    auto* psk =
        app.add_option("-k,--psk-file", options.psk_file,
                       "File holding the port's pre-shared key, \"-\" for standard "
                       "input; one trailing line end (\\n or \\r\\n) is not part of the key")
            ->type_name("FILE")
            ->required();
    app.add_option("-p,--period", options.period, "Length of a time slot, as on the server")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    app.add_option("-t,--timeout", options.timeout, "Time allowed for each connection attempt")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();

    bool check = false, print = false, fdpass = false, ipv4 = false, ipv6 = false;
    auto* check_flag =
        app.add_flag("--check", check, "Connect, close, and exit with 0 if the connection stood");
    auto* print_flag = app.add_flag(
        "--print", print,
        "Print the current number and the seconds left in its slot, and exit; connects nowhere");
    auto* fdpass_flag = app.add_flag(
        "--fdpass", fdpass,
        "Hand the connected socket over standard output (for ssh's ProxyUseFdpass) instead of "
        "relaying");
    check_flag->excludes(print_flag)->excludes(fdpass_flag);
    print_flag->excludes(fdpass_flag);
    auto* ipv4_flag = app.add_flag("-4", ipv4, "Use IPv4 addresses only");
    app.add_flag("-6", ipv6, "Use IPv6 addresses only")->excludes(ipv4_flag);

    try {
        app.parse(argc, argv);
        options.mode = check    ? Mode::check
                       : print  ? Mode::print
                       : fdpass ? Mode::fdpass
                                : Mode::relay;
        options.family = ipv4 ? Family::ipv4 : ipv6 ? Family::ipv6 : Family::any;
        // The relay's data comes from standard input, so the key cannot come from there too.
        if (options.mode == Mode::relay && options.psk_file == "-") {
            throw CLI::ValidationError(psk->get_name(),
                                       "\"-\" needs --check, --print or --fdpass: without them "
                                       "standard input carries the connection's data");
        }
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

}  // namespace halvoran::knock
