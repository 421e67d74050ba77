#include "client/options.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"

namespace halvoran::knock {
namespace {

constexpr const char* name_and_version = "halvoran-knock " HALVORAN_VERSION;

constexpr const char* help_text =
    "halvoran-knock " HALVORAN_VERSION
    "\n"
    "Opens a TCP connection whose SYN carries the port's current knock sequence\n"
    "number, then relays standard input and output over it\n"
    "\n"
    "Usage: halvoran-knock [OPTIONS] HOST PORT\n"
    "       halvoran-knock --genkey\n"
    "       halvoran-knock --fingerprint -k FILE\n"
    "\n"
    "Positionals:\n"
    "  HOST                     Host name or address to connect to; an IPv6\n"
    "                           address may stand in brackets, [2001:db8::1]\n"
    "  PORT                     Protected TCP port\n"
    "\n"
    "Options:\n"
    "  -h,--help                Print help information\n"
    "  -V,--version             Print version information\n"
    "  -k,--psk-file FILE       File holding the port's pre-shared key, \"-\" for\n"
    "                           standard input; one trailing line end\n"
    "                           (\\n or \\r\\n) is not part of the key\n"
    "  -p,--period SECONDS=30   Length of a time slot, as on the server\n"
    "  -t,--timeout SECONDS=10  Time allowed for each connection attempt\n"
    "  -P,--key-port N          Compute the number for port N, the port as the\n"
    "                           server sees it behind a router that translates\n"
    "                           ports, while connecting to PORT\n"
    "  --check                  Connect with the knock, then try a plain\n"
    "                           connection; exit with 0 if the first stood and\n"
    "                           the second did not\n"
    "  --print                  Print the current number and the seconds left in\n"
    "                           its slot, and exit; connects nowhere\n"
    "  --fdpass                 Hand the connected socket over standard output\n"
    "                           (for ssh's ProxyUseFdpass) instead of relaying\n"
    "  --no-wait                Fail at once when this slot's number was used\n"
    "                           already, instead of waiting for the next slot\n"
    "  --genkey                 Print a new random key, for a key file and the\n"
    "                           server's configuration, and its fingerprint on\n"
    "                           standard error, and exit\n"
    "  --fingerprint            Print the fingerprint of the key in --psk-file,\n"
    "                           as the server's records and --check show it, and\n"
    "                           exit\n"
    "  -4                       Use IPv4 addresses only\n"
    "  -6                       Use IPv6 addresses only\n"
    "\n"
    "Connecting needs CAP_NET_ADMIN to set the initial sequence number: run as root,\n"
    "or grant it once with `setcap cap_net_admin+ep halvoran-knock`. Every\n"
    "capability is dropped as soon as the connection stands. --print, --genkey and\n"
    "--fingerprint need no privilege.\n"
    "\n"
    "A number opens the port once. The client remembers the slots whose numbers it\n"
    "has sent, per user, in $XDG_RUNTIME_DIR/halvoran-knock (else in\n"
    "~/.cache/halvoran-knock), and waits for the next slot rather than send a used\n"
    "number.\n"
    "\n"
    "With ssh:\n"
    "  ssh -o ProxyCommand='halvoran-knock -k KEYFILE %h %p' HOST\n"
    "  ssh -o ProxyUseFdpass=yes \\\n"
    "      -o ProxyCommand='halvoran-knock --fdpass -k KEYFILE %h %p' HOST\n";

enum class Id {
    psk_file,
    period,
    timeout,
    key_port,
    check,
    print,
    fdpass,
    no_wait,
    genkey,
    fingerprint,
    ipv4,
    ipv6,
    help,
    version
};

struct KnownOption {
    Id id;
    char short_name;             // '\0': none
    std::string_view long_name;  // empty: none
    bool takes_value;
};

constexpr KnownOption known_options[] = {
    {Id::psk_file, 'k', "psk-file", true},
    {Id::period, 'p', "period", true},
    {Id::timeout, 't', "timeout", true},
    {Id::key_port, 'P', "key-port", true},
    {Id::check, '\0', "check", false},
    {Id::print, '\0', "print", false},
    {Id::fdpass, '\0', "fdpass", false},
    {Id::no_wait, '\0', "no-wait", false},
    {Id::genkey, '\0', "genkey", false},
    {Id::fingerprint, '\0', "fingerprint", false},
    {Id::ipv4, '4', "", false},
    {Id::ipv6, '6', "", false},
    {Id::help, 'h', "help", false},
    {Id::version, 'V', "version", false},
};

const KnownOption* find_long(std::string_view name) {
    for (const KnownOption& known : known_options) {
        if (!known.long_name.empty() && known.long_name == name) return &known;
    }
    return nullptr;
}

const KnownOption* find_short(char name) {
    for (const KnownOption& known : known_options) {
        if (known.short_name == name) return &known;
    }
    return nullptr;
}

// How messages name an option: by its long name where it has one.
std::string name_of(const KnownOption& known) {
    if (known.long_name.empty()) return std::string{'-', known.short_name};
    return "--" + std::string(known.long_name);
}

struct UsageError {
    std::string text;
};

struct Scanned {
    std::vector<std::pair<const KnownOption*, std::string>> options;  // with their values, in order
    std::vector<std::string> positionals;
};

// Splits the command line into options and positional arguments, GNU style: options and
// positionals in any order, "--" ends the options, "--name=value", "-k value", "-kvalue", and
// short flags bundled as in "-4k FILE".
Expected<Scanned, UsageError> scan(int argc, const char* const* argv) {
    Scanned scanned;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            scanned.positionals.emplace_back(arg);
        } else if (arg == "--") {
            options_ended = true;
        } else if (arg.starts_with("--")) {
            const std::size_t equals = arg.find('=');
            const std::string_view name = arg.substr(2, equals - 2);
            const KnownOption* known = find_long(name);
            if (known == nullptr) return UsageError{"unknown option --" + std::string(name)};
            if (!known->takes_value && equals != std::string_view::npos) {
                return UsageError{name_of(*known) + " takes no value"};
            }
            std::string value;
            if (equals != std::string_view::npos) {
                value = arg.substr(equals + 1);
            } else if (known->takes_value) {
                if (++i == argc) return UsageError{name_of(*known) + " needs a value"};
                value = argv[i];
            }
            scanned.options.emplace_back(known, std::move(value));
        } else {
            for (std::size_t j = 1; j < arg.size(); ++j) {
                const KnownOption* known = find_short(arg[j]);
                if (known == nullptr) return UsageError{"unknown option -" + std::string{arg[j]}};
                if (!known->takes_value) {
                    scanned.options.emplace_back(known, "");
                    continue;
                }
                std::string value(arg.substr(j + 1));
                if (value.empty()) {
                    if (++i == argc) return UsageError{name_of(*known) + " needs a value"};
                    value = argv[i];
                }
                scanned.options.emplace_back(known, std::move(value));
                break;
            }
        }
    }
    return scanned;
}

// The whole of `text` as a decimal number from `min` to `max`.
std::optional<std::uint64_t> number_in(std::string_view text, std::uint64_t min,
                                       std::uint64_t max) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || value < min || value > max) return std::nullopt;
    return value;
}

UsageError out_of_range(const std::string& name, std::string_view text, std::uint64_t min,
                        std::uint64_t max) {
    return {name + ": " + std::string(text) + " is not a number from " + std::to_string(min) +
            " to " + std::to_string(max)};
}

// The options once help and version are out of the way.
Expected<Options, UsageError> options_of(const Scanned& scanned) {
    Options options;
    const KnownOption* mode = nullptr;
    const KnownOption* family = nullptr;
    std::optional<std::uint16_t> key_port;
    for (const auto& [known, value] : scanned.options) {
        const std::string name = name_of(*known);
        switch (known->id) {
            case Id::psk_file:
                options.psk_file = value;
                break;
            case Id::period:
            case Id::timeout: {
                const auto seconds = number_in(value, 1, 86400);
                if (!seconds) return out_of_range(name, value, 1, 86400);
                (known->id == Id::period ? options.period : options.timeout) = *seconds;
                break;
            }
            case Id::key_port: {
                const auto port = number_in(value, 1, 65535);
                if (!port) return out_of_range(name, value, 1, 65535);
                key_port = static_cast<std::uint16_t>(*port);
                break;
            }
            case Id::check:
            case Id::print:
            case Id::fdpass:
            case Id::genkey:
            case Id::fingerprint:
                if (mode != nullptr && mode != known) {
                    return UsageError{name_of(*mode) + " and " + name + " exclude each other"};
                }
                mode = known;
                break;
            case Id::ipv4:
            case Id::ipv6:
                if (family != nullptr && family != known) {
                    return UsageError{name_of(*family) + " and " + name + " exclude each other"};
                }
                family = known;
                break;
            case Id::no_wait:
                options.wait = false;
                break;
            case Id::help:
            case Id::version:
                break;
        }
    }
    options.mode = mode == nullptr          ? Mode::relay
                   : mode->id == Id::check  ? Mode::check
                   : mode->id == Id::print  ? Mode::print
                   : mode->id == Id::fdpass ? Mode::fdpass
                   : mode->id == Id::genkey ? Mode::genkey
                                            : Mode::fingerprint;
    options.family = family == nullptr        ? Family::any
                     : family->id == Id::ipv4 ? Family::ipv4
                                              : Family::ipv6;

    if (options.mode == Mode::genkey) {
        if (scanned.options.size() > 1 || !scanned.positionals.empty()) {
            return UsageError{"--genkey takes no other argument"};
        }
        return options;
    }
    if (options.mode == Mode::fingerprint) {
        const bool only_the_key_file =
            scanned.positionals.empty() &&
            std::all_of(scanned.options.begin(), scanned.options.end(), [](const auto& option) {
                return option.first->id == Id::fingerprint || option.first->id == Id::psk_file;
            });
        if (!only_the_key_file) {
            return UsageError{"--fingerprint takes no other argument than --psk-file"};
        }
        if (options.psk_file.empty()) return UsageError{"--psk-file is required"};
        return options;
    }

    const auto& positionals = scanned.positionals;
    if (positionals.empty()) return UsageError{"HOST is required"};
    if (positionals.size() == 1) return UsageError{"PORT is required"};
    if (positionals.size() > 2) return UsageError{"unexpected argument " + positionals[2]};
    options.host = positionals[0];
    if (options.host.size() >= 2 && options.host.front() == '[' && options.host.back() == ']') {
        options.host = options.host.substr(1, options.host.size() - 2);
    }
    const auto port = number_in(positionals[1], 1, 65535);
    if (!port) return out_of_range("PORT", positionals[1], 1, 65535);
    options.port = static_cast<std::uint16_t>(*port);
    options.key_port = key_port.value_or(options.port);

    if (options.psk_file.empty()) return UsageError{"--psk-file is required"};
    // The relay's data comes from standard input, so the key cannot come from there too.
    if (options.mode == Mode::relay && options.psk_file == "-") {
        return UsageError{
            "--psk-file: \"-\" needs --check, --print or --fdpass: without them standard input "
            "carries the connection's data"};
    }
    return options;
}

}  // namespace

std::variant<Options, EarlyExit> parse_command_line(int argc, const char* const* argv) {
    const auto usage_error = [](const UsageError& error) {
        return EarlyExit{2, std::string(program_name) + ": " + error.text +
                                "\nRun with --help for more information.\n"};
    };
    const auto scanned = scan(argc, argv);
    if (!scanned) return usage_error(scanned.error());
    for (const auto& [known, value] : scanned->options) {
        if (known->id == Id::help) return EarlyExit{0, help_text};
        if (known->id == Id::version) return EarlyExit{0, std::string(name_and_version) + "\n"};
    }
    auto options = options_of(*scanned);
    if (!options) return usage_error(options.error());
    return std::move(options).value();
}

}  // namespace halvoran::knock
